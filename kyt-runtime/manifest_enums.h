#pragma once
// The enumerations of the adapter manifest and the adapter record, with their
// spellings in declaration order and the exact, case-sensitive word matcher.
#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kyt-runtime/runtime_error.h"
#include "kyt-runtime/toml_errors.h"

namespace kyt::runtime {

enum class AdapterKind { harness, shell };
enum class SessionIdSource { post_spawn, uuid_inject };
enum class RecordMode { copy, pointer };
enum class Broadcast { subnet, same_node, none };
enum class CommandReceipt { http, std_in, relay };
// From least to most demanding; other code compares values by this order.
enum class ShellApproval { none, remembered, always };
enum class OverCap { reject, approve };
enum class UpdateAvenue { delegated, file_pull, gh_release };
enum class Transport { https, gh, auto_select };
enum class DigestStrategy { locate_normalize, fetcher };
enum class HistoryStrategy { fetcher, locate_normalize, native };
enum class InjectMethod { pty, hook, relay, http };
enum class EnvDirection { inject, read };

// The spellings of an enumeration, index = variant.
template <class E>
struct EnumWords;

#define KYT_ENUM_WORDS(E, ...)                                            \
  template <>                                                             \
  struct EnumWords<E> {                                                   \
    static constexpr auto words = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
KYT_ENUM_WORDS(AdapterKind, "harness", "shell");
KYT_ENUM_WORDS(SessionIdSource, "post_spawn", "uuid_inject");
KYT_ENUM_WORDS(RecordMode, "copy", "pointer");
KYT_ENUM_WORDS(Broadcast, "subnet", "same-node", "none");
KYT_ENUM_WORDS(CommandReceipt, "http", "stdin", "relay");
KYT_ENUM_WORDS(ShellApproval, "none", "remembered", "always");
KYT_ENUM_WORDS(OverCap, "reject", "approve");
KYT_ENUM_WORDS(UpdateAvenue, "delegated", "file_pull", "gh_release");
KYT_ENUM_WORDS(Transport, "https", "gh", "auto");
KYT_ENUM_WORDS(DigestStrategy, "locate_normalize", "fetcher");
KYT_ENUM_WORDS(HistoryStrategy, "fetcher", "locate_normalize", "native");
KYT_ENUM_WORDS(InjectMethod, "pty", "hook", "relay", "http");
KYT_ENUM_WORDS(EnvDirection, "inject", "read");
#undef KYT_ENUM_WORDS

// The variant that `word` names (whole text, byte for byte), or the message
// "unknown variant `word`, expected ..." listing the spellings.
template <class E>
std::expected<E, RuntimeError> variant_from_str(std::string_view word) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() == word.size() && words[i] == word) return static_cast<E>(i);
  }
  return std::unexpected(unknown_variant(word, words));
}

// The spelling of `value`.
template <class E>
constexpr std::string_view spelling(E value) {
  return EnumWords<E>::words[static_cast<std::size_t>(value)];
}

}  // namespace kyt::runtime
