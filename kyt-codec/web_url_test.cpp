#include "kyt-codec/web_url.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

struct UrlCase {
  std::string_view input;
  std::string_view href;  // or the failure reason
};

TEST(WebUrl, SerializedForms) {
  const UrlCase cases[] = {
      {"https://relay.example.com/", "https://relay.example.com/"},
      {"https://relay.example.com", "https://relay.example.com/"},
      {"  HTTPS://Relay.EXAMPLE.com:443/a/./b/../c?x=1 2#f g\n", "https://relay.example.com/a/c?x=1%202#f%20g"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/x", "http://example.com/x"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://host/a b/%2e/%2E%2e/c", "http://host/c"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.0.257/", "invalid IPv4 address"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"foo://Host:9/p?q'#f", "foo://Host:9/p?q'#f"},
      {"https://h/?q'", "https://h/?q%27"},
      {"foo:/a/../b", "foo:/b"},
      {"foo://", "foo://"},
      {"file:///C:/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"FILE:c:\\dir", "file:///c:/dir"},
  };
  for (const auto& c : cases) {
    auto url = WebUrl::parse(c.input);
    EXPECT_EQ(url ? std::string_view(url->href()) : url.error(), c.href) << "input: " << c.input;
  }
}

TEST(WebUrl, Failures) {
  const UrlCase cases[] = {
      {"relay.example.com", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://x/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://a:99999/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1::]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"https://m\xC3\xBCnchen.de/", "https://xn--mnchen-3ya.de/"},
      {"https://M\xC3\x9CNCHEN.De/", "https://xn--mnchen-3ya.de/"},
      {"https://xn--mnchen-3ya.de/", "https://xn--mnchen-3ya.de/"},
      {"https://xn--a.de/", "invalid international domain name"},
      {"https://\xF0\x9F\x98\x80\xE2\x80\x8D.de/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = WebUrl::parse(c.input);
    EXPECT_EQ(url ? std::string_view(url->href()) : url.error(), c.href) << "input: " << c.input;
  }
}

TEST(WebUrl, Parts) {
  auto url = WebUrl::parse("https://relay.example.com:7842/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "relay.example.com");
  EXPECT_EQ(url->port(), 7842);
  auto plain = WebUrl::parse("https://relay.example.com/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  // A serialized URL reads back unchanged.
  auto again = WebUrl::parse(WebUrl::parse("HTTP://[0:0::1]:81/a/../b?c#d")->href());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->href(), "http://[::1]:81/b?c#d");
}

}  // namespace
}  // namespace kyt::proto
