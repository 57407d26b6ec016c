/*
 * Exercises reading, writing and refusing peer addresses and the socket addresses inside them. The
 * small builders assemble JSON around one fixed key, so a case varies just the id or just the
 * address list, and a refusal can be pinned to that part by its exact message. Accepted input is
 * compared as a value or by its rewritten text, which fixes the normal form: ids equal across
 * spellings, entries sorted and free of repeats. Reading goes through the shared test helpers or
 * straight through the text parser, whose refusals of repeated keys and trailing text are checked
 * separately.
 */
#include "kyt-proto/ipc_peer_addr.h"

#include <gtest/gtest.h>

#include <cctype>

#include "kyt-codec/base32.h"
#include "kyt-codec/hex.h"
#include "kyt-proto/ipc_test_support.h"

namespace kyt::proto {
namespace {

using namespace ipc_test;

constexpr std::string_view kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Has the right length and is good hex, so it gets past both of those checks and fails only when
// the bytes are taken as a key.
constexpr std::string_view kOffCurveHex = "0200000000000000000000000000000000000000000000000000000000000000";

// The dereference relies on the constant being valid hex. The 32 bytes give 52 base32 characters
// (256 bits at 5 per character, rounded up).
std::string key_base32(bool upper) {
  auto bytes = hex_decode(kKeyHex);
  return base32_encode(*bytes, upper);
}

// Nothing is escaped and `addrs` is pasted in as raw JSON, so callers can pass malformed lists, or
// `null` in place of a list.
std::string addr_json(std::string_view id, std::string_view addrs) {
  return "{\"id\":\"" + std::string(id) + "\",\"addrs\":" + std::string(addrs) + "}";
}

// The id is a good one, so the error returned can only come from the entries.
std::string entries_error(std::string_view addrs) { return read_error<PeerAddr>(addr_json(kKeyHex, addrs)); }

TEST(PeerAddr, IdForms) {
  const PeerAddr plain = read_ok<PeerAddr>(addr_json(kKeyHex, "[]"));
  EXPECT_EQ(plain.id.hex(), kKeyHex);
  EXPECT_TRUE(plain.addrs.empty());
  // Base32 is accepted in either case, while hex is accepted in lower case only, as the refusal of
  // `upper` below shows.
  EXPECT_EQ(read_ok<PeerAddr>(addr_json(key_base32(true), "[]")), plain);
  EXPECT_EQ(read_ok<PeerAddr>(addr_json(key_base32(false), "[]")), plain);
  EXPECT_EQ(read_ok<PeerAddr>("[\"" + std::string(kKeyHex) + "\",[]]"), plain);
  std::string upper(kKeyHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(read_error<PeerAddr>(addr_json(upper, "[]")), "failed to decode hex string");
  EXPECT_EQ(read_error<PeerAddr>(addr_json(kOffCurveHex, "[]")), "data is not a valid public key");
  // 63 characters match neither the 64 of hex nor the 52 of base32, so the length is refused
  // before any decoding error can arise.
  EXPECT_EQ(read_error<PeerAddr>(addr_json(kKeyHex.substr(1), "[]")), "invalid length");
  // 51 + 1 = 52 characters is the base32 length, so decoding is tried and stops at `1`, which is
  // not in the base32 alphabet.
  EXPECT_EQ(read_error<PeerAddr>(addr_json(std::string(51, 'A') + "1", "[]")), "failed to decode base32 string");
  EXPECT_EQ(read_error<PeerAddr>(R"({"id":5,"addrs":[]})"), "invalid type: integer `5`, expected a string");
  // Keys are case-sensitive: `ID` is skipped as unknown, and the error is then about the absent
  // `id`.
  EXPECT_EQ(read_error<PeerAddr>("{\"ID\":\"" + std::string(kKeyHex) + "\",\"addrs\":[]}"), "missing field `id`");
  EXPECT_EQ(read_error<PeerAddr>("{\"id\":\"" + std::string(kKeyHex) + "\"}"), "missing field `addrs`");
  EXPECT_EQ(read_error<PeerAddr>(addr_json(kKeyHex, "null")), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<PeerAddr>("[\"" + std::string(kKeyHex) + "\"]"),
            "invalid length 1, expected struct PeerAddr with 2 elements");
  EXPECT_EQ(read_error<PeerAddr>("null"), "invalid type: null, expected struct PeerAddr");
}

TEST(PeerAddr, EntriesAreASetInTheWrittenOrder) {
  const PeerAddr a = read_ok<PeerAddr>(addr_json(
      kKeyHex,
      R"([{"Ip":"[::1]:7"},{"Custom":{"id":2,"data":{"Heap":[1,2]}}},{"Ip":"10.0.0.2:5"},{"Ip":"10.0.0.1:9"},)"
      R"({"Relay":"https://B.example/"},{"Ip":"10.0.0.2:5"},{"Relay":"https://a.example"},)"
      R"({"Custom":{"id":2,"data":{"Inline":{"size":1,"data":[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}},)"
      R"({"Ip":"[fe80::1%3]:7"},{"Ip":"[::ffff:1.2.3.4]:1"}])"));
  EXPECT_EQ(a.addrs.size(), 9u);
  EXPECT_EQ(a.serialize(),
            addr_json(kKeyHex,
                      R"([{"Relay":"https://a.example/"},{"Relay":"https://b.example/"},{"Ip":"10.0.0.1:9"},)"
                      R"({"Ip":"10.0.0.2:5"},{"Ip":"[::1]:7"},{"Ip":"[::ffff:1.2.3.4]:1"},{"Ip":"[fe80::1%3]:7"},)"
                      R"({"Custom":{"id":2,"data":{"Inline":{"size":1,"data":[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}},)"
                      R"({"Custom":{"id":2,"data":{"Heap":[1,2]}}}])"));
  // What is written reads back to the same address, from a value and from text.
  EXPECT_EQ(read_ok<PeerAddr>(a.serialize()), a);
  // Whitespace after the value is allowed, unlike the second value tried in the trailing text
  // test.
  auto from_text = PeerAddr::deserialize(a.serialize() + "\n");
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(*from_text, a);
}

TEST(PeerAddr, EntryRefusals) {
  // Messages are matched in full, so a change of wording breaks these cases. Host names are not
  // resolved, an IPv6 address needs brackets before its port, and 65536 is one past the largest
  // port. Inline data must have exactly 30 elements: 29 and 31 are both refused, with different
  // messages.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"([{"Ip":"10.0.0.1"}])", "invalid socket address syntax"},
      {R"([{"Ip":"host:80"}])", "invalid socket address syntax"},
      {R"([{"Ip":"10.0.0.1:65536"}])", "invalid socket address syntax"},
      {R"([{"Ip":"::1:80"}])", "invalid socket address syntax"},
      {R"([{"Ip":7}])", "invalid type: integer `7`, expected socket address"},
      {R"([{"Relay":"relay.example"}])", "relative URL without a base: \"relay.example\""},
      {R"([{"Relay":"http://a:99999"}])", "invalid port number: \"http://a:99999\""},
      {R"([{"Relay":null}])", "invalid type: null, expected a string representing an URL"},
      {R"(["Relay"])", "invalid type: unit variant, expected newtype variant"},
      {R"(["Tcp"])", "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
      {R"([{"relay":"https://a/"}])", "unknown variant `relay`, expected one of `Relay`, `Ip`, `Custom`"},
      {R"([{"Ip":"1.2.3.4:5","Relay":"https://a/"}])", "invalid value: map, expected map with a single key"},
      {R"([{}])", "invalid value: map, expected map with a single key"},
      {R"([5])", "invalid type: integer `5`, expected string or map"},
      {R"([{"Custom":{"id":1,"data":{"Inline":[1,[]]}}}])", "invalid type: sequence, expected struct variant"},
      {R"([{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}}])",
       "invalid length 29, expected an array of length 30"},
      {R"([{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}}}}])",
       "invalid length 31, expected fewer elements in array"},
      {R"([{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":5}}}}])",
       "invalid type: integer `5`, expected an array of length 30"},
      {R"([{"Custom":{"id":1,"data":{"Heap":[256]}}}])", "invalid value: integer `256`, expected u8"},
      {R"([{"Custom":{"id":1,"data":{"Heap":{}}}}])", "invalid type: map, expected a sequence"},
      {R"([{"Custom":{"id":1,"data":"Inline"}}])", "invalid type: unit variant, expected struct variant"},
      {R"([{"Custom":{"id":1}}])", "missing field `data`"},
  };
  for (const auto& [addrs, error] : cases) EXPECT_EQ(entries_error(addrs), error) << addrs;
}

TEST(PeerAddr, TextFormRefusesDuplicatesAndTrailingText) {
  const std::string text = addr_json(kKeyHex, "[]");
  // Both values are the same, so it is the repeated key itself that is refused, not a conflict
  // between values.
  auto dup = PeerAddr::deserialize("{\"id\":\"" + std::string(kKeyHex) + "\",\"id\":\"" + std::string(kKeyHex) +
                                   "\",\"addrs\":[]}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `id`");
  auto trailing = PeerAddr::deserialize(text + " {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

TEST(SocketAddr, TextForms) {
  EXPECT_EQ(SocketAddr::parse("1.2.3.4:80")->to_string(), "1.2.3.4:80");
  // IPv6 text comes out in lower case with the zero run shortened, so different spellings of one
  // address print alike.
  EXPECT_EQ(SocketAddr::parse("[2001:DB8::0:1]:443")->to_string(), "[2001:db8::1]:443");
  // A zone of 0 counts as no zone and is dropped when written.
  EXPECT_EQ(SocketAddr::parse("[fe80::1%0]:1")->to_string(), "[fe80::1]:1");
  // A leading zero in an IPv4 part is refused rather than read as octal or decimal.
  EXPECT_FALSE(SocketAddr::parse("01.2.3.4:80"));
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:"));
  EXPECT_FALSE(SocketAddr::parse("[::1]"));
  // The zone must be a number; interface names are not looked up.
  EXPECT_FALSE(SocketAddr::parse("[::1%x]:5"));
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:+80"));
}

}  // namespace
}  // namespace kyt::proto
