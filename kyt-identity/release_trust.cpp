/*
 * Builds the release trust by laying the file's keys over the built-in ones. The file is read
 * before a key is added, so a failed read returns a trust without keys, while one bad key costs
 * just that key and a warning. Revoked ids are not taken out of `keys`; they travel beside them in
 * the result, so a user of the trust must consult both.
 */
#include "kyt-identity/release_trust.h"

#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-identity/release_keys_file.h"

#ifndef KYT_RELEASE_KEY_PRIMARY
#define KYT_RELEASE_KEY_PRIMARY ""
#endif
#ifndef KYT_RELEASE_KEY_RECOVERY
#define KYT_RELEASE_KEY_RECOVERY ""
#endif

namespace kyt::store {

namespace {

constexpr std::array<BuiltinReleaseKey, 2> kAllBuiltins{{
    {"rel-primary-2026", KYT_RELEASE_KEY_PRIMARY},
    {"rel-recovery-2026", KYT_RELEASE_KEY_RECOVERY},
}};

// The entries given a value at build time, in table order.
constexpr auto kGiven = [] {
  // Given entries are packed to the front and n counts them: if just the second has a value, it
  // lands in out[0] and n is 1.
  std::array<BuiltinReleaseKey, 2> out{};
  std::size_t n = 0;
  for (const auto& k : kAllBuiltins)
    if (!k.key_hex.empty()) out[n++] = k;
  return std::pair{out, n};
}();

void stderr_line(std::string_view line) {
  std::string text(line);
  // The line break is joined on first so that text and break go out in one write.
  text += '\n';
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::span<const BuiltinReleaseKey> builtin_release_keys() {
  // The span points into static data, so it stays valid for the whole run.
  return std::span<const BuiltinReleaseKey>(kGiven.first.data(), kGiven.second);
}

proto::ReleaseTrust load_release_keys(const std::filesystem::path& file, std::uint64_t current, std::uint64_t now_ms,
                                      std::span<const BuiltinReleaseKey> builtins, const WarningSink& warn) {
  proto::ReleaseTrust trust;
  trust.current = current;
  trust.now_ms = now_ms;
  auto loaded = read_release_keys_file(file);
  if (!loaded) {
    warn(fmt::format("RELEASE_KEYS_BAD: {}: {} — no release is trusted until it is fixed",
                     proto::utf8_lossy(file.native()), loaded.error().message()));
    return trust;
  }
  for (const BuiltinReleaseKey& b : builtins) {
    auto key = proto::parse_verifying_key_hex(b.key_hex);
    if (!key) {
      warn(fmt::format("RELEASE_KEY_BAD:builtin:{} — skipped (not a valid key)", b.key_id));
      continue;
    }
    trust.keys.insert_or_assign(std::string(b.key_id), *key);
  }
  if (!*loaded) return trust;
  const ReleaseKeysFile& f = **loaded;
  for (const auto& [id, hex] : f.keys) {
    auto key = proto::parse_verifying_key_hex(hex);
    if (!key) {
      warn(fmt::format("RELEASE_KEY_BAD:{} — skipped (not a valid key)", id));
      // Skipping before the insert means that a bad file key under a built-in id leaves the
      // built-in key in force.
      continue;
    }
    trust.keys.insert_or_assign(id, *key);
  }
  trust.revoked = f.revoked;
  if (f.channel) trust.channel = *f.channel;
  return trust;
}

proto::ReleaseTrust load_release_keys(const std::filesystem::path& file, std::uint64_t current,
                                      std::uint64_t now_ms) {
  return load_release_keys(file, current, now_ms, builtin_release_keys(), stderr_line);
}

}  // namespace kyt::store
