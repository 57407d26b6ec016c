/*
 * Writes events as <EVENT ...>body</EVENT> text and reads such text back. Rendering sends the
 * type, the attribute values and the body through append_escaped, so none of them can contain a
 * raw '<', '>' or quote, apart from the "<br>" put in for a line break in the body. Parsing relies
 * on that: it cuts the header at the first '>' and the body at the closing tag, and only then
 * unescapes each piece. Attribute names are written as given, so their form is up to the caller.
 */
#include "kyt-proto/event_markup.h"

#include <array>

#include "kyt-codec/utf8.h"

namespace kyt::proto {
namespace {

constexpr std::string_view kOpen = "<EVENT";

// Appends `text` escaped; with `body` set, every line break (CR LF, lone CR,
// lone LF) also becomes one "<br>". Plain runs are copied whole.
void append_escaped(std::string& out, std::string_view text, bool body) {
  // Start of the text not copied yet. For "a&b" the '&' at index 1 copies "a", adds "&amp;" and
  // sets run to 2; the append after the loop then copies "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    std::size_t skip = 0;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\r':
        // This continues the for loop, so in an attribute the line break stays in the pending run
        // and is copied unchanged.
        if (!body) continue;
        // CR LF counts as one break, so the LF is stepped over; LF CR gives two breaks.
        if (i + 1 < text.size() && text[i + 1] == '\n') skip = 1;
        replacement = "<br>";
        break;
      case '\n':
        if (!body) continue;
        replacement = "<br>";
        break;
      default:
        continue;
    }
    out.append(text.substr(run, i - run));
    out.append(replacement);
    i += skip;
    run = i + 1;
  }
  // When the last character was replaced, run equals text.size(), for which substr gives an empty
  // view and does not throw.
  out.append(text.substr(run));
}

void append_attr_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

void append_body_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, true);
}

// Each entity and the character it stands for. The replacements never
// overlap and produce no new entity, so one left-to-right pass gives the
// same text as replacing &lt;, &gt;, &quot; and finally &amp; one by one.
struct Entity {
  std::string_view text;
  char ch;
};
constexpr std::array<Entity, 4> kEntities{
    {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}}};

std::string unescape(std::string_view text, bool line_breaks) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    std::size_t at = i;
    while (at < text.size() && text[at] != '&' && !(line_breaks && text[at] == '<')) ++at;
    out.append(text.substr(i, at - i));
    if (at == text.size()) break;
    std::string_view rest = text.substr(at);
    // By default only one character is consumed, so a '&' that starts no entity is copied alone
    // and the scan goes on right behind it: "&ampx" stays as it is.
    i = at + 1;
    if (rest[0] == '<') {
      if (rest.starts_with("<br>")) {
        out.push_back('\n');
        i = at + 4;
      } else {
        out.push_back('<');
      }
      continue;
    }
    char ch = '&';
    for (const Entity& e : kEntities) {
      if (rest.starts_with(e.text)) {
        ch = e.ch;
        // Moving past the whole entity means its result is never scanned again: "&amp;lt;" gives
        // "&lt;", not '<'.
        i = at + e.text.size();
        break;
      }
    }
    out.push_back(ch);
  }
  return out;
}

// Reads (name, value) pairs from an element header: each `="` marks a value
// whose name runs back to the nearest blank or tab; an unterminated value
// ends the scan and a pair without a name is dropped.
EventAttrs scan_attrs(std::string_view header) {
  EventAttrs attrs;
  std::string_view rest = header;
  while (true) {
    std::size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string_view before = rest.substr(0, eq);
    // For ` junk type="t"` the name is "type" and the stray word is lost. For ` x ="v"` the last
    // blank stands right before the '=', so the name is empty.
    std::size_t sep = before.find_last_of(" \t");
    std::string_view name =
        trim_white_space(sep == std::string_view::npos ? before : before.substr(sep + 1));
    std::size_t value_start = eq + 2;
    std::size_t value_end = rest.find('"', value_start);
    if (value_end == std::string_view::npos) break;
    if (!name.empty()) {
      attrs.emplace_back(std::string(name),
                         unescape_event_attr(rest.substr(value_start, value_end - value_start)));
    }
    // The search resumes right behind the closing quote, so x="1"y="2" gives two pairs without a
    // blank between them.
    rest = rest.substr(value_end + 1);
  }
  return attrs;
}

}  // namespace

std::optional<std::string> ParsedEvent::from_attr() const {
  for (const auto& [name, value] : attrs) {
    if (name == "from") return value;
  }
  return std::nullopt;
}

std::string escape_event_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_attr_escaped(out, text);
  return out;
}

std::string escape_event_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_body_escaped(out, text);
  return out;
}

std::string unescape_event_attr(std::string_view text) { return unescape(text, false); }

std::string unescape_event_body(std::string_view text) { return unescape(text, true); }

std::string render_event(std::string_view event_type, const EventAttrs& attrs,
                         std::string_view body) {
  std::string out;
  // Only an estimate; escaping may lengthen the text and the string then grows.
  out.reserve(32 + event_type.size() + body.size() + attrs.size() * 16);
  out += "<EVENT type=\"";
  append_attr_escaped(out, event_type);
  out += '"';
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    append_attr_escaped(out, value);
    out += '"';
  }
  out += '>';
  append_body_escaped(out, body);
  out += kEventClose;
  return out;
}

std::string render_msg_event(std::string_view sender, std::string_view body) {
  return render_event("msg", {{"from", std::string(sender)}}, body);
}

std::string render_user_msg_event(std::string_view sender, std::string_view body) {
  return render_event("user-msg", {{"from", std::string(sender)}}, body);
}

bool is_gateway_endpoint(const EndpointType& type) {
  // "gateway" is not a fixed tag, so parse yields it as Other with that text. The match is
  // case-sensitive, and a shell named "gateway" does not count.
  return type.kind == EndpointType::Kind::Other && type.text == "gateway";
}

std::string_view event_type_for_sender(bool user_msg_requested,
                                       const std::optional<EndpointType>& sender_type) {
  if (user_msg_requested && (!sender_type || is_gateway_endpoint(*sender_type))) {
    return "user-msg";
  }
  return "msg";
}

bool is_event_markup(std::string_view text) {
  // The blank after the name is required, so "<EVENT>x</EVENT>" is refused here although
  // parse_event accepts it.
  return text.size() >= kEventClose.size() && text.starts_with("<EVENT ") && text.ends_with(kEventClose);
}

std::optional<ParsedEvent> parse_event(std::string_view text) {
  // Owns the bytes that `text` points to after a repair, so it has to outlive the block below.
  std::string repaired;
  if (!utf8_valid(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  text = trim_white_space(text);
  if (!text.starts_with(kOpen)) return std::nullopt;
  // An element such as <EVENT-PART ...> starts with the same letters; the '-' tells it apart.
  if (text.size() > kOpen.size() && text[kOpen.size()] == '-') return std::nullopt;
  std::size_t gt = text.find('>', kOpen.size());
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(gt + 1);
  // The closing tag is looked for only behind the first '>', so it cannot overlap the header.
  // "<EVENT>/EVENT>" leaves 7 bytes there where 8 are needed.
  if (after.size() < kEventClose.size() || !after.ends_with(kEventClose)) return std::nullopt;

  ParsedEvent event;
  // The header is scanned while still escaped; unescaping it first would turn &quot; into quotes
  // that end a value early.
  event.attrs = scan_attrs(text.substr(kOpen.size(), gt - kOpen.size()));
  for (const auto& [name, value] : event.attrs) {
    if (name == "type") {
      event.event_type = value;
      // The first type wins; a later one still stays in attrs.
      break;
    }
  }
  event.body = unescape_event_body(after.substr(0, after.size() - kEventClose.size()));
  return event;
}

}  // namespace kyt::proto
