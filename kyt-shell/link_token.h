#pragma once
// A hosted shell's link token: the secret its program presents on every call
// back into the system and the key of the messages put into its spool. The
// token lives in <shell folder>/link.token (32 lower-case hex digits, no line
// end, mode 0600); a launch replaces it, a teardown removes it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyt-shell/shell_link_error.h"

namespace kyt::shell {

inline constexpr std::string_view kLinkTokenFile = "link.token";

// 16 bytes of operating-system randomness as 32 lower-case hex digits.
std::string mint_link_token();

// Writes `token` to <folder>/link.token atomically with mode 0600; the
// system error's text otherwise.
std::expected<void, ShellLinkError> write_link_token(const std::filesystem::path& folder, std::string_view token);

// The text of <folder>/link.token trimmed of Unicode white space; nullopt
// when it cannot be read, is not valid UTF-8 or holds only white space.
std::optional<std::string> read_link_token(const std::filesystem::path& folder);

// Equal length and bytes, compared in time that does not depend on where the
// texts differ.
bool tokens_equal(std::string_view a, std::string_view b);

// (owner id, shell name).
using ShellRef = std::pair<std::string, std::string>;

// The instance whose parked token is exactly `presented` (not trimmed, not
// case-folded): perches in listing order, shells by name, the first match
// wins. nullopt for an empty token or when nothing matches.
std::optional<ShellRef> authenticate_shell_link(const std::filesystem::path& root, std::string_view presented);

// The bind of a shell: authenticate_shell_link, then its record's status
// becomes "online". nullopt when no instance holds the token or the record
// cannot be read or written.
std::optional<ShellRef> resolve_shell_for_api(const std::filesystem::path& root, std::string_view presented);

// SHA-256 of the token's text: the key that signs the shell's messages.
std::array<std::uint8_t, 32> shell_message_key(std::string_view token);

}  // namespace kyt::shell
