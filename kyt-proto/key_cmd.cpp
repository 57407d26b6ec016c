/*
 * Reads key commands from JSON lines and turns key names into terminal bytes. Decoding parses a
 * line twice, once for syntax errors and once into a tree that keeps repeated keys, then tries the
 * shapes in a fixed order. Name lookup is a separate step that the decoder does not run, so a
 * KeyPress may hold a name that has no bytes.
 */
#include "kyt-proto/key_cmd.h"

#include <array>
#include <utility>

#include "kyt-codec/utf8.h"
#include "kyt-json/json_reader.h"

namespace kyt::proto {
namespace {

// The member `key` when the object holds it exactly once; else null.
const json::Value* only_member(const json::Value& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& m : obj.as_object()) {
    if (m.key != key) continue;
    if (found != nullptr) return nullptr;  // a duplicate fails the shape
    found = &m.value;
  }
  return found;
}

std::optional<KeyCmd> match_shape(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  // A wrong type or a repeated key does not end the search: {"key":5,"text":"hi"} falls through to
  // KeyText.
  if (const json::Value* k = only_member(v, "key"); k != nullptr && k->is_string()) return KeyPress{k->as_string()};
  if (const json::Value* t = only_member(v, "text"); t != nullptr && t->is_string()) return KeyText{t->as_string()};
  // Only the Unsigned kind passes, which keeps out -1, 1.5 and "5".
  if (const json::Value* d = only_member(v, "delay_ms");
      d != nullptr && d->kind() == json::Value::Kind::Unsigned) {
    return KeyDelay{d->as_u64()};
  }
  if (const json::Value* c = only_member(v, "commit"); c != nullptr && c->is_bool()) return KeyCommit{c->as_bool()};
  return std::nullopt;
}

// Changes only the bytes A to Z, so the bytes of a multi-byte UTF-8 character pass through
// untouched.
std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The control byte for the part after "ctrl+" / "c-" (already folded).
std::optional<std::string> control_byte(std::string_view rest) {
  // Built by count, since a string made from the literal "\0" would be empty.
  if (rest == "space") return std::string(1, '\0');
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  // Keeping the low five bits maps a..z to 1..26: 'c' is 0x63 and gives 0x03.
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c & 0x1F));
  switch (c) {
    case '@': return std::string(1, '\0');
    case '?': return std::string(1, '\x7F');
    case '[': return std::string(1, '\x1B');
    case '\\': return std::string(1, '\x1C');
    case ']': return std::string(1, '\x1D');
    case '^': return std::string(1, '\x1E');
    case '_': return std::string(1, '\x1F');
    default: return std::nullopt;
  }
}

// True when `s` is exactly one UTF-8 encoded character.
bool one_character(std::string_view s) {
  if (s.empty()) return false;
  // The lead byte tells the expected length: 0xC3 asks for two bytes, so "\xC3\xA9" passes and
  // "ab" does not.
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t len = 1;
  if (lead >= 0xF0) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = 3;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  return s.size() == len;
}

// Names must be lower case, as they are compared with folded input. Keep the size equal to the
// number of rows: a spare row would hold an empty name and match empty input.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kNamedKeys{{
    {"cr", "\r"},          {"enter", "\r"},        {"return", "\r"},      {"lf", "\n"},
    {"newline", "\n"},     {"tab", "\t"},          {"esc", "\x1B"},       {"escape", "\x1B"},
    {"bs", "\x7F"},        {"backspace", "\x7F"},  {"space", " "},        {"up", "\x1B[A"},
    {"down", "\x1B[B"},    {"right", "\x1B[C"},    {"left", "\x1B[D"},    {"home", "\x1B[H"},
    {"end", "\x1B[F"},     {"pgup", "\x1B[5~"},    {"pageup", "\x1B[5~"}, {"pgdn", "\x1B[6~"},
    {"pagedown", "\x1B[6~"}, {"del", "\x1B[3~"},   {"delete", "\x1B[3~"}, {"ins", "\x1B[2~"},
    {"insert", "\x1B[2~"},
}};

}  // namespace

std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line) {
  auto merged = json::parse(line);
  // Syntax errors leave here, so the second reading only sees text that has already parsed.
  if (!merged) return std::unexpected(merged.error().to_string());
  // Read again keeping repeated keys, which fail a shape as duplicates.
  const json::detail::RawTree tree = json::detail::parse_tree(line, false);
  if (auto cmd = match_shape(tree.root)) return *std::move(cmd);
  return std::unexpected(std::string(kKeyCmdNoMatch));
}

std::optional<std::string> key_name_to_escape(std::string_view name) {
  const std::string_view trimmed = proto::trim_ascii_white_space(name);
  const std::string folded = fold_ascii(trimmed);
  for (const auto& [key, bytes] : kNamedKeys) {
    if (folded == key) return std::string(bytes);
  }
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    // The prefix decides the result: "ctrl+1" gives none and is not tried as anything else.
    if (folded.starts_with(prefix)) return control_byte(std::string_view(folded).substr(prefix.size()));
  }
  // Uses the trimmed text rather than the folded one, so "A" types a capital A.
  if (one_character(trimmed)) return std::string(trimmed);
  return std::nullopt;
}

}  // namespace kyt::proto
