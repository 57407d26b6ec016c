#pragma once
// The key commands a translation binary writes on its standard output, one
// JSON text per line, and the key names they may use.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kyt::proto {

struct KeyPress {
  std::string name;  // a key name, see key_name_to_escape
  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};
struct KeyText {
  std::string text;
  friend bool operator==(const KeyText&, const KeyText&) = default;
};
struct KeyDelay {
  std::uint64_t ms = 0;
  friend bool operator==(const KeyDelay&, const KeyDelay&) = default;
};
struct KeyCommit {
  bool value = true;  // either value ends the message
  friend bool operator==(const KeyCommit&, const KeyCommit&) = default;
};

// {"key": text} | {"text": text} | {"delay_ms": u64} | {"commit": bool}
using KeyCmd = std::variant<KeyPress, KeyText, KeyDelay, KeyCommit>;

inline constexpr std::string_view kKeyCmdNoMatch = "data did not match any variant of untagged enum KeyCmd";

// Decodes one line (a whole JSON text). The shapes are tried in the order
// above; the first whose own key is present exactly once with a value of the
// right type wins, other members are ignored. Errors: the JSON reader's
// syntax error with its position, or kKeyCmdNoMatch.
std::expected<KeyCmd, std::string> decode_key_cmd(std::string_view line);

// The bytes that type the key `name` (trimmed, matched without regard to
// ASCII case): named keys, "ctrl+X" / "c-X" control bytes, or a single
// character as written; none for anything else.
std::optional<std::string> key_name_to_escape(std::string_view name);

}  // namespace kyt::proto
