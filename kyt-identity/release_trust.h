#pragma once
// The release keys this node trusts: the keys built into the executable,
// extended, replaced and revoked by `release-keys.json` in the identity
// folder, with the channel the node is pinned to.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-proto/release_check.h"

namespace kyt::store {

struct BuiltinReleaseKey {
  std::string_view key_id;
  std::string_view key_hex;
};

// The keys this build carries ("rel-primary-2026", "rel-recovery-2026"),
// those whose value the build was given; a build without values carries
// none.
std::span<const BuiltinReleaseKey> builtin_release_keys();

using WarningSink = std::function<void(std::string_view line)>;

// The trust of `file` (the path of release-keys.json) with `current` and
// `now_ms` stored as given. Built-in keys first, then the file's keys in key
// id order, a file key replacing a built-in one of the same id; a key that
// does not read is skipped with "RELEASE_KEY_BAD:builtin:<id> — skipped (not
// a valid key)" or "RELEASE_KEY_BAD:<id> — skipped (not a valid key)". The
// pinned channel is the file's, else "stable".
//
// No file: the built-in keys alone. A file that is there but cannot be read
// or decoded trusts no key at all, and says so once: "RELEASE_KEYS_BAD:
// <path>: <problem> — no release is trusted until it is fixed"; treating it
// as empty would drop its revocations and trust a revoked built-in key again.
proto::ReleaseTrust load_release_keys(const std::filesystem::path& file, std::uint64_t current, std::uint64_t now_ms,
                                      std::span<const BuiltinReleaseKey> builtins, const WarningSink& warn);
// The same with this build's keys, warnings to standard error.
proto::ReleaseTrust load_release_keys(const std::filesystem::path& file, std::uint64_t current,
                                      std::uint64_t now_ms);

}  // namespace kyt::store
