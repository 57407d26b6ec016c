// Releases between two machines paired with commands: A fetches a signed
// release from the release origin, B pulls it from A with its peer pump and
// updates onto it; a release whose artifact was changed on A after it was
// signed is refused by B, which stages nothing and runs nothing of it.
// (Files are read with the test support's reader: this file is built
// without optimisation, where a character-at-a-time copy of the 70 MB
// binary took most of a minute.)
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/release_origin_test_support.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/sha256.h"
#include "kyt-proto/update_set.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using cli::test::write_bytes;
using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;

constexpr std::string_view kTriple = "x86_64-unknown-linux-gnu";
constexpr std::string_view kDownload = "Dornwick/kyt-releases/releases/latest/download/";

// Pumps every half second, release checks every second.
constexpr std::string_view kReleaseSettings =
    R"({"registry_pump_period_ms": 500, "notif_pump_period_ms": 500, "update_check_period_ms": 1000})";

std::string metadata_json(std::uint64_t version, std::string_view artifact) {
  return fmt::format(
      R"({{"version":{},"channel":"stable","expires_at_ms":4102444800000,"key_id":"e2e-key","artifacts":{{"{}":{{"artifact_sha256":"{}","asset_name":"kyt-{}","brain_ipc_version":1,"broker_resource_abi":1}}}},"product_version":"0.31.0"}})",
      version, kTriple, proto::sha256_hex(artifact), kTriple);
}

TEST(ReleaseAcrossNodes, BPullsASignedReleaseFromAAndUpdatesAndRefusesATamperedOne) {
  PairedHomes nodes({"alpha", "beta"}, kReleaseSettings, "u");
  // The origin listens in the network the commands run in, which the data
  // homes above made this program's own.
  cli::test::TestReleaseOrigin origin;
  ASSERT_TRUE(origin.up()) << "the test HTTPS origin did not start";
  cli::test::TestSigner signer;
  testing::DaemonHome &a = nodes[0], &b = nodes[1];

  // B runs a copy of kyt that the update replaces. Both machines trust the
  // release key (release-keys.json is where a machine's trusted keys live).
  const fs::path b_exe = b.env.root() / "bin" / "kyt";
  fs::create_directories(b_exe.parent_path());
  fs::copy_file(testing::kyt_binary(), b_exe);
  nodes.use_program(1, b_exe);
  for (testing::DaemonHome* home : {&a, &b}) write_bytes(home->identity() / "release-keys.json", signer.keys_file("e2e-key"));
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  const std::string a_id = a.id();

  // The new release is this very build without its symbols (a fifth of the
  // size to carry), so B can run it after the update.
  const fs::path stripped = a.env.root() / "kyt-release";
  // (strip is given A's environment: a program whose words name kyt gets
  // the private data home every program that may start kyt needs.)
  auto strip = testing::run_process({"/usr/bin/strip", "-s", "-o", stripped.string(), testing::kyt_binary().string()},
                                    {.env = testing::apply_env(testing::clean_env(), a.env.overrides())});
  const std::string release = testing::read_file(strip.exited_with(0) ? stripped : testing::kyt_binary());
  auto publish = [&](std::uint64_t version) {
    const std::string metadata = metadata_json(version, release);
    proto::SignedUpdateSet set{metadata, signer.sign_hex(metadata)};
    origin.put(std::string(kDownload) + "update-set.json", json::to_string(set));
    origin.put(std::string(kDownload) + "kyt-" + std::string(kTriple), release);
  };
  publish(7);
  auto fetched = a.env.run({"update", "fetch"}, origin.env(), std::nullopt, 60s);
  ASSERT_TRUE(fetched.exited_with(0)) << fetched.describe();
  EXPECT_TRUE(fetched.out.starts_with("UPDATE_STAGED:7 (set, 1 platforms")) << fetched.out;

  // B's release check finds it on A, verifies it and stages it.
  const std::string staged_line = "UPDATE_STAGED:7:";
  ASSERT_TRUE(eventually([&] { return b.log().find(staged_line) != std::string::npos; }, 60s)) << nodes.logs();
  EXPECT_NE(b.log().find(" (from " + a_id + ")\n", b.log().find(staged_line)), std::string::npos) << b.log();
  EXPECT_EQ(testing::read_file(b.env.kyt_home() / "releases" / "artifacts" / (std::string(kTriple) + ".bin")), release);

  auto applied = nodes.run(1, {"update", "apply"}, origin.env());
  ASSERT_TRUE(applied.exited_with(0)) << applied.describe() << b.log();
  EXPECT_TRUE(applied.out.starts_with("Updated kyt-core to v0.31.0.\n")) << applied.out;
  EXPECT_TRUE(eventually([&] { return testing::read_file(b.env.kyt_home() / "releases" / "applied.json") == R"({"version":7})"; },
                         60s))
      << testing::read_file(b.env.kyt_home() / "releases" / "applied-state.json") << b.log();
  EXPECT_EQ(testing::read_file(b_exe), release);
  EXPECT_EQ(testing::read_file(b_exe.parent_path() / "kyt.old-7"), testing::read_file(testing::kyt_binary()))
      << "the previous binary is kept beside it";

  // Release 8 is signed over this build, but on A its artifact is swapped
  // for a script after staging: B refuses it when the bytes arrive.
  publish(8);
  fetched = a.env.run({"update", "fetch"}, origin.env(), std::nullopt, 60s);
  ASSERT_TRUE(fetched.exited_with(0)) << fetched.describe();
  const fs::path marker = b.env.root() / "tampered-ran";
  const std::string tampered = "#!/bin/sh\ntouch " + marker.string() + "\n";
  write_bytes(a.env.kyt_home() / "releases" / "artifacts" / (std::string(kTriple) + ".bin"), tampered);
  const std::string refused = fmt::format("UPDATE_REJECTED:{}:artifact digest mismatch: signed {}, actual {}\n", a_id,
                                          proto::sha256_hex(release), proto::sha256_hex(tampered));
  ASSERT_TRUE(eventually([&] { return b.log().find(refused) != std::string::npos; }, 60s)) << nodes.logs();
  EXPECT_NE(testing::read_file(b.env.kyt_home() / "releases" / "release.json").find("\\\"version\\\":7,"), std::string::npos)
      << testing::read_file(b.env.kyt_home() / "releases" / "release.json");
  EXPECT_EQ(testing::read_file(b.env.kyt_home() / "releases" / "artifacts" / (std::string(kTriple) + ".bin")), release);
  auto again = nodes.run(1, {"update", "apply"}, origin.env());
  EXPECT_TRUE(again.exited_with(0)) << again.describe();
  EXPECT_EQ(testing::read_file(b_exe), release);
  EXPECT_FALSE(fs::exists(marker)) << "the tampered artifact ran";
}

}  // namespace
}  // namespace kyt
