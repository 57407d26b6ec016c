/*
 * Runs load_release_keys on a temporary folder with freshly made keys and collected warnings,
 * covering no file, a file that overrides, and a damaged file.
 */
#include "kyt-identity/release_trust.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <vector>

#include "kyt-codec/hex.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

// The secret half is dropped, since nothing is signed here; the 32 public bytes become 64 hex
// digits.
std::string new_key_hex() {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return proto::hex_encode(pk);
}

// The built-in entries are string views into `primary` and `recovery`, so those two must be
// declared before `builtins`. Warnings pile up in `lines` over repeated calls of load().
class ReleaseTrustLoad : public ::testing::Test {
 protected:
  proto::ReleaseTrust load() {
    return load_release_keys(dir / "release-keys.json", 5, 77, builtins, [&](std::string_view l) {
      lines.emplace_back(l);
    });
  }
  testing::TempDir dir;
  const std::string primary = new_key_hex();
  const std::string recovery = new_key_hex();
  std::vector<BuiltinReleaseKey> builtins{{"rel-primary-2026", primary}, {"rel-recovery-2026", recovery}};
  std::vector<std::string> lines;
};

TEST_F(ReleaseTrustLoad, NoFileTrustsTheBuiltInsOnStable) {
  const proto::ReleaseTrust t = load();
  EXPECT_EQ(t.channel, "stable");
  ASSERT_EQ(t.keys.size(), 2u);
  EXPECT_EQ(proto::hex_encode(t.keys.at("rel-primary-2026").bytes()), primary);
  EXPECT_TRUE(t.revoked.empty());
  EXPECT_EQ(t.current, 5u);
  EXPECT_EQ(t.now_ms, 77u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ReleaseTrustLoad, FileKeysReplaceRevokeAndPin) {
  const std::string replacement = new_key_hex();
  dir.write("release-keys.json", R"({"keys":{"rel-primary-2026":")" + replacement + R"(","short":")" +
                                     std::string(63, 'a') + R"("},"revoked":["rel-recovery-2026","rel-recovery-2026"],"channel":"beta"})");
  // Two kinds of bad key are set up: "zz" is not hex, and "short" has 63 digits where 64 are
  // needed.
  builtins[1].key_hex = "zz";
  const proto::ReleaseTrust t = load();
  EXPECT_EQ(t.channel, "beta");
  EXPECT_EQ(proto::hex_encode(t.keys.at("rel-primary-2026").bytes()), replacement);
  EXPECT_FALSE(t.keys.contains("short"));
  EXPECT_EQ(t.revoked, std::set<std::string>{"rel-recovery-2026"});
  // The order matters: built-in keys are parsed before the file's, so their warning comes first.
  // This check must precede the second load(), which would add the built-in warning again.
  EXPECT_EQ(lines, (std::vector<std::string>{"RELEASE_KEY_BAD:builtin:rel-recovery-2026 — skipped (not a valid key)",
                                             "RELEASE_KEY_BAD:short — skipped (not a valid key)"}));

  // A null channel counts as not set, so the default stays.
  dir.write("release-keys.json", R"({"channel":null})");
  EXPECT_EQ(load().channel, "stable");
}

TEST_F(ReleaseTrustLoad, ADamagedFileTrustsNothing) {
  // Read as empty, the revocation below would lapse and the revoked
  // built-in key would be trusted again.
  dir.write("release-keys.json", R"({"revoked":["rel-primary-2026"],})");
  const proto::ReleaseTrust t = load();
  EXPECT_TRUE(t.keys.empty());
  // Exactly one line shows that loading stopped at the file and went through no keys.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("RELEASE_KEYS_BAD: " + (dir / "release-keys.json").string() + ": ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" — no release is trusted until it is fixed")) << lines[0];
}

}  // namespace
}  // namespace kyt::store
