#pragma once
// The event element agents read: <EVENT type="…" name="value"…>body</EVENT>.
// Rendering, escaping and unescaping, and parsing it back.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-proto/endpoint_type.h"

namespace kyt::proto {

// The element's closing tag.
inline constexpr std::string_view kEventClose = "</EVENT>";

// Ordered (name, value) pairs.
using EventAttrs = std::vector<std::pair<std::string, std::string>>;

struct ParsedEvent {
  std::optional<std::string> event_type;  // value of the first `type` pair
  EventAttrs attrs;                       // every pair in document order, unescaped
  std::string body;                       // unescaped

  // The value of the first pair named exactly "from", if any.
  std::optional<std::string> from_attr() const;

  bool operator==(const ParsedEvent&) const = default;
};

// & < > " become &amp; &lt; &gt; &quot; (in that order).
std::string escape_event_attr(std::string_view text);
// As escape_event_attr, then every line break (CR LF, CR, LF) becomes "<br>".
std::string escape_event_body(std::string_view text);
// &lt; &gt; &quot; and last &amp; back to their characters.
std::string unescape_event_attr(std::string_view text);
// "<br>" to a line feed, then as unescape_event_attr.
std::string unescape_event_body(std::string_view text);

// The element with the escaped type first, then each attribute in order
// (names unchanged, values escaped), then the escaped body.
std::string render_event(std::string_view event_type, const EventAttrs& attrs,
                         std::string_view body);
// <EVENT type="msg" from="sender">body</EVENT>.
std::string render_msg_event(std::string_view sender, std::string_view body);
// <EVENT type="user-msg" from="sender">body</EVENT>.
std::string render_user_msg_event(std::string_view sender, std::string_view body);

// True for the open endpoint type "gateway".
bool is_gateway_endpoint(const EndpointType& type);

// "user-msg" when a user message is requested and the sender has no endpoint
// type here or is a gateway; "msg" otherwise.
std::string_view event_type_for_sender(bool user_msg_requested,
                                       const std::optional<EndpointType>& sender_type);

// True when `text`, untrimmed, starts with "<EVENT " and ends with "</EVENT>".
bool is_event_markup(std::string_view text);

// The type, attributes and body of an event element (white space around it
// allowed), or nullopt when the text is not one. Malformed attributes end
// attribute reading but never the parse.
std::optional<ParsedEvent> parse_event(std::string_view text);

}  // namespace kyt::proto
