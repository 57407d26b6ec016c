/*
 * Covers the event markup in both directions, along with the choice between "msg" and "user-msg".
 * Tables fix single inputs and results, a loop over generated texts compares the one-pass escaping
 * and unescaping with plain replacements done one after another, and a round trip feeds the output
 * of render_event to parse_event. The round trip is exact except for line breaks, which come back
 * as LF whatever their form was.
 */
#include "kyt-proto/event_markup.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(EventMarkup, EscapingTable) {
  EXPECT_EQ(escape_event_attr("a&b<c>d\"e'f\ng"), "a&amp;b&lt;c&gt;d&quot;e'f\ng");
  // Only a CR directly followed by LF forms a pair, so "\r\n\n\r" holds three breaks: CR LF, LF
  // and CR.
  const std::pair<std::string, std::string> bodies[] = {
      {"x<y\r\nz", "x&lt;y<br>z"},
      {"a\r\rb", "a<br><br>b"},
      {"a\n\rb", "a<br><br>b"},
      {"\r\n\n\r", "<br><br><br>"},
      {"&amp;", "&amp;amp;"},
      {"<br>", "&lt;br&gt;"},
      {"", ""},
  };
  for (const auto& [raw, escaped] : bodies) EXPECT_EQ(escape_event_body(raw), escaped) << raw;
}

TEST(EventMarkup, UnescapingTable) {
  // "&ampx" lacks the semicolon and "&lt " has a blank in its place, so neither is an entity and
  // both stay as they are.
  const std::pair<std::string, std::string> attrs[] = {
      {"&lt;&gt;&quot;&amp;", "<>\"&"},
      {"&amp;lt;", "&lt;"},  // &amp; last: exact inverse of escaping
      {"&amp;amp;", "&amp;"},
      {"&ampx &lt &", "&ampx &lt &"},
      {"a<br>b", "a<br>b"},  // attributes keep <br>
  };
  for (const auto& [in, out] : attrs) EXPECT_EQ(unescape_event_attr(in), out) << in;
  // An escaped "&lt;br&gt;" must come back as the literal text "<br>", not as a line feed; this
  // keeps a typed "<br>" distinct from a line break.
  const std::pair<std::string, std::string> bodies[] = {
      {"a<br>b<br>", "a\nb\n"},
      {"&lt;br&gt;", "<br>"},
      {"&amp;lt;br&amp;gt;", "&lt;br&gt;"},
      {"<BR>", "<BR>"},
  };
  for (const auto& [in, out] : bodies) EXPECT_EQ(unescape_event_body(in), out) << in;
}

// Replaces every occurrence of `from` in `text`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  // The search goes on behind each match and never looks at replaced text. `from` must not be
  // empty: an empty one matches without moving i, and the loop would not end.
  for (std::size_t at; (at = text.find(from, i)) != std::string::npos; i = at + from.size()) {
    out.append(text, i, at - i);
    out += to;
  }
  out.append(text, i);
  return out;
}

TEST(EventMarkup, EscapingMatchesStepByStepReplacement) {
  // Texts over the characters that make up entities, <br> and line breaks.
  const std::string alphabet = "&<>\"\r\nltgampquo;br ";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) {
      // Unsigned arithmetic wraps, which this generator relies on. The index is taken from the
      // upper bits because the low bits of such a sequence repeat after a few steps.
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % alphabet.size()];
    }
    // '&' goes first; later, it would also hit the ampersands of the new entities and turn "&lt;"
    // into "&amp;lt;".
    std::string attr = replace_all(
        replace_all(replace_all(replace_all(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;"), "\"",
        "&quot;");
    EXPECT_EQ(escape_event_attr(text), attr);
    // Built from the escaped text, so the added "<br>" is not escaped itself. CR LF is folded
    // first, as it would otherwise give two breaks.
    std::string body =
        replace_all(replace_all(replace_all(attr, "\r\n", "\n"), "\r", "\n"), "\n", "<br>");
    EXPECT_EQ(escape_event_body(text), body);
    // "&amp;" goes last, so that "&amp;lt;" ends as "&lt;" and is not decoded twice.
    std::string un_attr = replace_all(
        replace_all(replace_all(replace_all(text, "&lt;", "<"), "&gt;", ">"), "&quot;", "\""),
        "&amp;", "&");
    EXPECT_EQ(unescape_event_attr(text), un_attr) << text;
    // Breaks are replaced before the entities; the other way round, "&lt;br>" would first become
    // "<br>" and then a line feed.
    std::string br = replace_all(text, "<br>", "\n");
    std::string un_body = replace_all(
        replace_all(replace_all(replace_all(br, "&lt;", "<"), "&gt;", ">"), "&quot;", "\""),
        "&amp;", "&");
    EXPECT_EQ(unescape_event_body(text), un_body) << text;
  }
}

TEST(EventMarkup, RendersTypeThenAttributesThenBody) {
  EXPECT_EQ(render_msg_event("a\"b", "x<y\r\nz"),
            "<EVENT type=\"msg\" from=\"a&quot;b\">x&lt;y<br>z</EVENT>");
  EXPECT_EQ(render_event("T", {}, ""), "<EVENT type=\"T\"></EVENT>");
  EXPECT_EQ(render_event("notify", {{"notif_id", "7"}, {"xfer-id", "<1>"}}, "hi"),
            "<EVENT type=\"notify\" notif_id=\"7\" xfer-id=\"&lt;1&gt;\">hi</EVENT>");
  EXPECT_EQ(render_user_msg_event("u1", "b"), "<EVENT type=\"user-msg\" from=\"u1\">b</EVENT>");
}

TEST(EventMarkup, RenderedEventsParseBack) {
  // The values hold each escaped character, an apostrophe, a literal "&amp;" and nothing at all;
  // the empty value must still come back as a pair.
  const EventAttrs attrs = {{"from", "a\"<&>'b"}, {"json", "{\"k\":\"&amp;\"}"}, {"empty", ""}};
  const std::pair<std::string, std::string> bodies[] = {
      {"plain", "plain"},
      {"line1\r\nline2\rline3\nend", "line1\nline2\nline3\nend"},
      {"&amp; <br> &lt; \"q\" </EVENT>", "&amp; <br> &lt; \"q\" </EVENT>"},
      {"", ""},
      {"\u65e5\u672c \u00e9", "\u65e5\u672c \u00e9"},
  };
  for (const auto& [body, back] : bodies) {
    std::string text = render_event("t&y\"pe", attrs, body);
    auto parsed = parse_event(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->event_type, "t&y\"pe");
    EventAttrs want = {{"type", "t&y\"pe"}};
    // The type is written as an ordinary attribute, so the parser lists it first in attrs besides
    // setting event_type.
    want.insert(want.end(), attrs.begin(), attrs.end());
    EXPECT_EQ(parsed->attrs, want);
    EXPECT_EQ(parsed->body, back);
    EXPECT_EQ(parsed->from_attr(), "a\"<&>'b");
  }
}

TEST(EventMarkup, AttributeNamesAreWrittenUnescaped) {
  // The quote inside the name shifts the pairs: the parser reads a with the value "b=", and the
  // remaining v" has no =" left to start another pair.
  std::string text = render_event("t", {{"a=\"b", "v"}}, "b");
  EXPECT_EQ(text, "<EVENT type=\"t\" a=\"b=\"v\">b</EVENT>");
  auto parsed = parse_event(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->attrs, (EventAttrs{{"type", "t"}, {"a", "b="}}));
}

TEST(EventMarkup, ParseAcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<ParsedEvent> want;
  };
  const ParsedEvent t_empty{"T", {{"type", "T"}}, ""};
  // Trimming also takes Unicode blanks such as U+00A0 and U+3000. Right after "<EVENT" only a '-'
  // is refused, so "<EVENTtype=" still parses.
  const Case cases[] = {
      {"<EVENT type=\"T\"></EVENT>", t_empty},
      {" \r\n\t<EVENT type=\"T\"></EVENT>\n \u00a0\u3000", t_empty},
      {"<EVENT>x</EVENT>", ParsedEvent{std::nullopt, {}, "x"}},
      {"<EVENTtype=\"a\">x</EVENT>", ParsedEvent{"a", {{"type", "a"}}, "x"}},
      {"<EVENT x=\"1\"y=\"2\" type=\"z\">b</EVENT>",
       ParsedEvent{"z", {{"x", "1"}, {"y", "2"}, {"type", "z"}}, "b"}},
      {"<EVENT a=\"1\" b=\"2>b</EVENT>",
       ParsedEvent{std::nullopt, {{"a", "1"}}, "b"}},  // unterminated
      {"<EVENT =\"1\" type=\"t\">b</EVENT>", ParsedEvent{"t", {{"type", "t"}}, "b"}},  // empty name
      {"<EVENT junk type=\"t\" type=\"u\" x =\"v\">b</EVENT>",  // name of x =: empty
       ParsedEvent{"t", {{"type", "t"}, {"type", "u"}}, "b"}},
      {"<EVENT a\t\tb=\"1\">b</EVENT>", ParsedEvent{std::nullopt, {{"b", "1"}}, "b"}},
      {"<EVENT type=\"a\">1234567</EVENT>", ParsedEvent{"a", {{"type", "a"}}, "1234567"}},
      {"<EVENT-PART seq=\"1/2\" id=\"x\">b</EVENT-PART>", std::nullopt},
      {"<EVENT-x>b</EVENT>", std::nullopt},
      {"<EVENT", std::nullopt},
      {"<EVEN>b</EVENT>", std::nullopt},
      {"<event>b</event>", std::nullopt},
      {"<EVENT type=\"a\"</EVENT>", std::nullopt},  // first '>' leaves nothing after it
      {"<EVENT>/EVENT>", std::nullopt},             // only 7 bytes after the first '>'
      {"<EVENT type=\"a\">b</EVENT> tail", std::nullopt},
      {"<EVENT type=\"a\" b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event(c.text), c.want) << c.text;
}

TEST(EventMarkup, IsEventMarkupIsAStrictByteTest) {
  EXPECT_TRUE(is_event_markup("<EVENT type=\"a\">b</EVENT>"));
  // Only the two ends are compared. parse_event refuses this same text, because its first '>' is
  // also its last character.
  EXPECT_TRUE(is_event_markup("<EVENT </EVENT>"));
  EXPECT_FALSE(is_event_markup("<EVENT>x</EVENT>"));
  EXPECT_FALSE(is_event_markup(" <EVENT type=\"a\">b</EVENT>"));
  EXPECT_FALSE(is_event_markup("<EVENT type=\"a\">b</EVENT>\n"));
  EXPECT_FALSE(is_event_markup("<EVENT "));
  EXPECT_FALSE(is_event_markup(""));
}

TEST(EventMarkup, UserMsgStaysWithUserBackedSenders) {
  using K = EndpointType::Kind;
  const EndpointType gateway{K::Other, "gateway"};
  EXPECT_TRUE(is_gateway_endpoint(gateway));
  EXPECT_FALSE(is_gateway_endpoint({K::Other, "Gateway"}));
  EXPECT_FALSE(is_gateway_endpoint({K::Shell, "gateway"}));

  EXPECT_EQ(event_type_for_sender(true, std::nullopt), "user-msg");
  EXPECT_EQ(event_type_for_sender(true, gateway), "user-msg");
  EXPECT_EQ(event_type_for_sender(true, EndpointType{K::LiveAgent, ""}), "msg");
  EXPECT_EQ(event_type_for_sender(true, EndpointType{K::Other, "relay"}), "msg");
  // Without the request even the senders that would qualify, no type and gateway, get "msg".
  for (const auto& sender : {std::optional<EndpointType>{}, std::optional<EndpointType>{gateway},
                             std::optional<EndpointType>{EndpointType{K::Worker, ""}}}) {
    EXPECT_EQ(event_type_for_sender(false, sender), "msg");
  }
}

}  // namespace
}  // namespace kyt::proto
