// `kyt adapter add --release` and `kyt adapter update` against a local
// HTTPS release origin: archives packed with tar, detached signatures made
// with a key of the test.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "kyt-blackbox/release_origin_test_support.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli::test {
namespace {

using kyt::testing::KytTest;
using kyt::testing::ProcessResult;

class AdapterReleases : public KytTest {
 protected:
  void SetUp() override { ASSERT_TRUE(origin.up()); }

  std::string manifest(const std::string& version, bool signed_updates = true, const std::string& extra = "") const {
    return "[adapter]\nname = \"tool\"\nversion = \"" + version +
           "\"\nmin_kyt_core_version = \"0.30\"\n[update]\navenue = \"gh_release\"\nrepo = \"u/tool\"\ntransport = "
           "\"https\"\n" +
           (signed_updates ? "signing_key = \"" + signer.public_hex() + "\"\n" : std::string()) + extra;
  }

  // Packs a release archive whose manifest is `manifest_text`; bin/tool
  // carries the set-user-ID and set-group-ID bits. `tar_options` go before
  // the packed folder.
  std::string archive(const std::string& manifest_text, const std::string& tool = "tool v",
                      const std::vector<std::string>& tar_options = {}) const {
    kyt::testing::TempDir dir;
    dir.write("src/manifest.toml", manifest_text);
    dir.write("src/bin/tool", tool);
    std::filesystem::permissions(dir / "src" / "bin" / "tool", std::filesystem::perms(06755));
    kyt::testing::ProcessOptions o;
    o.env = kyt::testing::clean_env();
    std::vector<std::string> argv{"/usr/bin/tar", "-cf", (dir / "a.kyt").string(), "-C", (dir / "src").string()};
    argv.insert(argv.end(), tar_options.begin(), tar_options.end());
    argv.push_back(".");
    auto r = kyt::testing::run_process(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_bytes(dir / "a.kyt");
  }

  // Publishes `bytes` as the release `tag` (and its signature by `by`).
  void publish(const std::string& tag, const std::string& bytes, const TestSigner* by) const {
    const std::string base = "u/tool/releases/download/" + tag + "/";
    origin.put(base + "adapter.kyt", bytes);
    if (by != nullptr) origin.put(base + "adapter.kyt.sig", by->sign_hex(bytes) + "\n");
    origin.put("repos/u/tool/releases/latest", "{\"tag_name\":\"" + tag + "\"}");
  }

  ProcessResult run(const std::vector<std::string>& args) const { return kyt.run(args, origin.env()); }
  std::filesystem::path install() const { return kyt.kyt_home() / "adapters" / "_github" / "u-tool"; }
  // How many times the origin was asked for `path`.
  std::size_t requests_of(const std::string& path) const {
    std::size_t n = 0;
    for (const std::string& line : kyt::testing::lines_of(origin.requests())) n += line == "/" + path;
    return n;
  }
  // Waits (up to 60 s) until `done` holds; whether it does.
  static bool until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }
  // No archive download of the adapter is left in the download folder.
  bool no_archive_left() const { return !std::filesystem::exists(install().parent_path() / "u-tool.update.kyt"); }

  TestReleaseOrigin origin;
  TestSigner signer;
};

TEST_F(AdapterReleases, AddFromAReleaseThenUpdateInPlace) {
  origin.put("u/tool/releases/latest/download/adapter.kyt", archive(manifest("1.0.0"), "tool 1"));
  auto add = run({"adapter", "add", "--release", "u/tool", "--https"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.err,
            "Fetching adapter release asset adapter.kyt from u/tool via Https…\n"
            "ADAPTER_ADD:tool:Harness:Pointer (registered)\n"
            "ADAPTER_INSTALL_PENDING:tool: GhReleaseManaged (payload rides the update engine)\n");
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 1");
  EXPECT_FALSE(std::filesystem::exists(install().parent_path() / "u-tool.add.kyt"));

  publish("v2.0.0", archive(manifest("2.0.0"), "tool 2"), &signer);
  auto update = run({"adapter", "update"});
  ASSERT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.err,
            "ADAPTER_UPDATE:tool: 1.0.0 -> 2.0.0 (fetching adapter.kyt from u/tool)\n"
            "ADAPTER_UPDATE_VERIFIED:tool: signature OK\n"
            "ADAPTER_UPDATE_DONE:tool (re-registered)\n");
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 2");
  EXPECT_EQ(run({"adapter", "version", "tool"}).out, "2.0.0\n");
  // The archive's set-ID bits are not installed.
  EXPECT_EQ(std::filesystem::status(install() / "bin" / "tool").permissions(), std::filesystem::perms(0755));

  auto again = run({"adapter", "update", "tool"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "ADAPTER_UPDATE_UPTODATE:tool: installed 2.0.0, latest 2.0.0\n");
}

TEST_F(AdapterReleases, UpdatesThatMustNotInstall) {
  origin.put("u/tool/releases/latest/download/adapter.kyt", archive(manifest("2.0.0"), "tool 2"));
  ASSERT_EQ(run({"adapter", "add", "--release", "u/tool", "--https"}).exit_code, 0);
  // An unrelated local adapter that a release of `tool` must not replace.
  kyt::testing::TempDir victim;
  victim.write("manifest.toml", "[adapter]\nname = \"victim\"\nversion = \"5.0\"\nmin_kyt_core_version = \"0.30\"\n");
  ASSERT_EQ(run({"adapter", "add", victim.path().string()}).exit_code, 0);
  const std::string victim_row = "victim: Harness Copy active (from " + victim.path().string() + ")\n";
  std::string renamed = manifest("3.0.0");
  renamed.replace(renamed.find("\"tool\""), 6, "\"victim\"");
  // The manifest of 3.0.0 naming "tool" followed by the TOML escape `suffix`.
  const auto look_alike = [&](const std::string& suffix) {
    std::string text = manifest("3.0.0");
    return text.replace(text.find("\"tool\""), 6, "\"tool" + suffix + "\"");
  };
  TestSigner stranger;
  struct Case {
    std::string name;
    std::string tag;
    std::string bytes;
    const TestSigner* by;
    std::string last_line;
  };
  const std::vector<Case> cases{
      {"wrong key", "v3.0.0", archive(manifest("3.0.0"), "evil"), &stranger,
       "ADAPTER_UPDATE_REJECTED:tool: signature verification failed: signature did not verify\n"},
      {"no signature", "v3.0.0", archive(manifest("3.0.0"), "evil"), nullptr,
       "ADAPTER_UPDATE_REJECTED:tool: signature verification failed: HTTP 404 Not Found\n"},
      // A genuine old archive offered under a newer tag.
      {"replayed", "v3.0.0", archive(manifest("1.0.0"), "old"), &signer,
       "ADAPTER_UPDATE_REFUSED:tool: archive version 1.0.0 is older than installed 2.0.0\n"},
      {"core floor", "v3.0.0", archive(manifest("3.0.0").replace(manifest("3.0.0").find("0.30\""), 5, "99.0\""), "x"),
       &signer,
       "ADAPTER_UPDATE_REFUSED:tool: adapter 'tool' requires kyt-core 99.0 or newer, but this machine runs kyt-core "
       "0.30.5. Update kyt-core first (`kyt update`), then retry.\n"},
      // A genuine release of `tool` whose manifest names another adapter.
      {"renamed", "v3.0.0", archive(renamed, "evil"), &signer,
       "ADAPTER_UPDATE_REFUSED:tool: archive manifest names adapter 'victim', not 'tool'\n"},
      // Names that differ from it only in controls read differently.
      {"override", "v3.0.0", archive(look_alike("\\u202e"), "evil"), &signer,
       "ADAPTER_UPDATE_REFUSED:tool: archive manifest names adapter 'tool\\u202e', not 'tool'\n"},
      {"nul", "v3.0.0", archive(look_alike("\\u0000"), "evil"), &signer,
       "ADAPTER_UPDATE_REFUSED:tool: archive manifest names adapter 'tool\\u0000', not 'tool'\n"},
      // tar would unpack /etc/kyt-tool into the adapter folder as etc/kyt-tool.
      {"absolute entry", "v3.0.0",
       archive(manifest("3.0.0"), "evil", {"-P", "--transform", "s,^\\./bin/tool$,/etc/kyt-tool,"}), &signer,
       "ADAPTER_UPDATE_REFUSED:tool: could not verify the core-version floor: io: archive entry /etc/kyt-tool is "
       "absolute or climbs out with ..\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(origin.root() / "u" / "tool" / "releases" / "download");
    publish(c.tag, c.bytes, c.by);
    auto r = run({"adapter", "update", "tool"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.last_line)) << c.name << ": " << r.err;
    EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 2") << c.name;
    EXPECT_FALSE(std::filesystem::exists(install() / "etc")) << c.name;
    EXPECT_TRUE(no_archive_left()) << c.name;
  }
  EXPECT_EQ(run({"adapter", "version", "tool"}).out, "2.0.0\n");
  EXPECT_EQ(run({"adapter", "version", "victim"}).out, "5.0\n");
  EXPECT_TRUE(run({"adapter", "list"}).out.starts_with("tool: Harness Pointer active (from " + install().string() +
                                                       ")\n" + victim_row));
}

// Two updates of one adapter at once. The origin gives the first archive
// download the signed release and the second an unsigned archive, and holds
// the first run's signature download until the second run has gone as far as
// it can. The first run installs the bytes it verified; the second changes
// nothing and says why.
TEST_F(AdapterReleases, ConcurrentUpdatesInstallOnlyVerifiedBytes) {
  origin.put("u/tool/releases/latest/download/adapter.kyt", archive(manifest("1.0.0"), "tool 1"));
  ASSERT_EQ(run({"adapter", "add", "--release", "u/tool", "--https"}).exit_code, 0);
  const std::string base = "u/tool/releases/download/v2.0.0/";
  publish("v2.0.0", archive(manifest("2.0.0"), "tool 2"), &signer);
  origin.put(base + "adapter.kyt.request-2", archive(manifest("2.0.0"), "unsigned"));
  origin.put(base + "adapter.kyt.sig.request-1.hold", "");
  origin.put(base + "adapter.kyt.sig.request-2.hold", "");
  auto first = std::async(std::launch::async, [&] { return run({"adapter", "update", "tool"}); });
  ASSERT_TRUE(until([&] { return requests_of(base + "adapter.kyt.sig") == 1; }));
  auto second = std::async(std::launch::async, [&] { return run({"adapter", "update", "tool"}); });
  ASSERT_TRUE(until([&] {
    return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           requests_of(base + "adapter.kyt.sig") == 2;
  }));
  std::filesystem::remove(origin.root() / (base + "adapter.kyt.sig.request-1.hold"));
  const ProcessResult a = first.get();
  std::filesystem::remove(origin.root() / (base + "adapter.kyt.sig.request-2.hold"));
  const ProcessResult b = second.get();

  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.err,
            "ADAPTER_UPDATE:tool: 1.0.0 -> 2.0.0 (fetching adapter.kyt from u/tool)\n"
            "ADAPTER_UPDATE_VERIFIED:tool: signature OK\n"
            "ADAPTER_UPDATE_DONE:tool (re-registered)\n");
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_EQ(b.err, "ADAPTER_UPDATE_FAIL:tool: another install or update from u/tool is under way\n");
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 2");
  EXPECT_EQ(run({"adapter", "version", "tool"}).out, "2.0.0\n");
  EXPECT_TRUE(no_archive_left());
}

// A second `adapter add --release` of a repository whose release is being
// installed ends at once and installs nothing of its own.
TEST_F(AdapterReleases, ConcurrentAddsOfOneRelease) {
  const std::string asset = "u/tool/releases/latest/download/adapter.kyt";
  origin.put(asset, archive(manifest("1.0.0"), "tool 1"));
  origin.put(asset + ".request-1.hold", "");
  auto first = std::async(std::launch::async, [&] { return run({"adapter", "add", "--release", "u/tool", "--https"}); });
  ASSERT_TRUE(until([&] { return requests_of(asset) == 1; }));
  auto second = run({"adapter", "add", "--release", "u/tool", "--https"});
  std::filesystem::remove(origin.root() / (asset + ".request-1.hold"));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "ADAPTER_RELEASE_FAIL: another install or update from u/tool is under way\n");
  EXPECT_EQ(requests_of(asset), 1u);
  const ProcessResult added = first.get();
  EXPECT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 1");
}

// Repositories whose names flatten to one folder name share its lock: the
// run that finds it taken names the repository the other run installs from.
TEST_F(AdapterReleases, ALockTakenForALookAlikeRepositoryNamesIt) {
  const std::string asset = "fx/fy-tool/releases/latest/download/adapter.kyt";
  origin.put(asset, archive(manifest("1.0.0"), "tool 1"));
  origin.put(asset + ".request-1.hold", "");
  auto first =
      std::async(std::launch::async, [&] { return run({"adapter", "add", "--release", "fx/fy-tool", "--https"}); });
  ASSERT_TRUE(until([&] { return requests_of(asset) == 1; }));
  auto second = run({"adapter", "add", "--release", "fx-fy/tool", "--https"});
  std::filesystem::remove(origin.root() / (asset + ".request-1.hold"));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "ADAPTER_RELEASE_FAIL: another install or update from fx/fy-tool is under way\n");
  EXPECT_EQ(first.get().exit_code, 0);
}

// A remove that comes while an update fetches holds: the update does not
// register the adapter again. Each round holds the update at another
// download and removes the adapter meanwhile.
TEST_F(AdapterReleases, ARemoveDuringAnUpdateHolds) {
  origin.put("u/tool/releases/latest/download/adapter.kyt", archive(manifest("1.0.0"), "tool 1"));
  publish("v2.0.0", archive(manifest("2.0.0"), "tool 2"), &signer);
  const std::string base = "u/tool/releases/download/v2.0.0/";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(run({"adapter", "add", "--release", "u/tool", "--https"}).exit_code, 0);
    const std::string held = base + (round % 2 == 1 ? "adapter.kyt" : "adapter.kyt.sig");
    const std::string hold = held + ".request-" + std::to_string(round) + ".hold";
    origin.put(hold, "");
    auto update = std::async(std::launch::async, [&] { return run({"adapter", "update", "tool"}); });
    ASSERT_TRUE(until([&] { return requests_of(held) == static_cast<std::size_t>(round); }));
    const ProcessResult removed = run({"adapter", "remove", "tool"});
    std::filesystem::remove(origin.root() / hold);
    const ProcessResult updated = update.get();
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.err, "ADAPTER_REMOVE:tool (soft-deregistered; live instances unaffected)\n");
    EXPECT_EQ(updated.exit_code, 1);
    EXPECT_TRUE(updated.err.ends_with("ADAPTER_UPDATE_FAIL:tool: re-register: adapter 'tool' was removed while this "
                                      "run went on; it stays removed\n"))
        << updated.err;
    EXPECT_EQ(run({"adapter", "list"}).out, "tool: Harness Pointer deregistered (from " + install().string() + ")\n");
    EXPECT_TRUE(no_archive_left());
  }
}

TEST_F(AdapterReleases, UnsignedUpdatesSayWhatTheyTrust) {
  origin.put("u/tool/releases/latest/download/adapter.kyt", archive(manifest("1.0.0", false), "tool 1"));
  ASSERT_EQ(run({"adapter", "add", "--release", "u/tool", "--https"}).exit_code, 0);
  publish("v1.1.0", archive(manifest("1.1.0", false), "tool 1.1"), nullptr);
  auto r = run({"adapter", "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "ADAPTER_UPDATE:tool: 1.0.0 -> 1.1.0 (fetching adapter.kyt from u/tool)\n"
            "ADAPTER_UPDATE_UNSIGNED:tool: no signing_key — trusting HTTPS + GitHub\n"
            "ADAPTER_UPDATE_DONE:tool (re-registered)\n");
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 1.1");

  // The new manifest's post step runs after the install; its failure fails
  // the command but leaves the update in place.
  publish("v1.2.0",
          archive(manifest("1.2.0", false, "[update.post]\ncommand = \"sh -c \\\"echo boom >&2; exit 3\\\"\"\n"),
                  "tool 1.2"),
          nullptr);
  auto post = run({"adapter", "update", "tool"});
  EXPECT_EQ(post.exit_code, 1);
  EXPECT_TRUE(post.err.ends_with("ADAPTER_UPDATE_DONE:tool (re-registered)\n"
                                 "ADAPTER_UPDATE_POST_FAIL:tool: post-step exited with code 3 — boom\n"))
      << post.err;
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 1.2");
}

// While an endpoint runs the adapter, the update goes through the broker:
// without a daemon it fails and leaves the adapter as it was; with one the
// broker swaps the files in.
TEST_F(AdapterReleases, LiveEndpointUpdatesThroughTheDaemon) {
  origin.put("u/tool/releases/latest/download/adapter.kyt", archive(manifest("1.0.0"), "tool 1"));
  ASSERT_EQ(run({"adapter", "add", "--release", "u/tool", "--https"}).exit_code, 0);
  publish("v2.0.0", archive(manifest("2.0.0"), "tool 2"), &signer);
  // An endpoint of the adapter under a profile counts as the adapter's.
  write_bytes(kyt.kyt_home() / "ulkery" / "busy" / "info.json",
              R"({"id":"busy","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":"online",)"
              R"("adapter":"tool:work"})");
  const std::string head =
      "ADAPTER_UPDATE:tool: 1.0.0 -> 2.0.0 (fetching adapter.kyt from u/tool)\n"
      "ADAPTER_UPDATE_VERIFIED:tool: signature OK\n"
      "ADAPTER_UPDATE_LIVE:tool: live endpoint(s) — daemon-coordinated apply\n";

  auto offline = run({"adapter", "update", "tool"});
  EXPECT_EQ(offline.exit_code, 1);
  EXPECT_TRUE(offline.err.starts_with(head + "ADAPTER_UPDATE_FAIL:tool: apply: connect broker: ")) << offline.err;
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 1");
  EXPECT_FALSE(std::filesystem::exists(install() / "daemon-stage"));
  EXPECT_TRUE(no_archive_left());
  EXPECT_EQ(run({"adapter", "version", "tool"}).out, "1.0.0\n");

  auto started = run({"daemon", "start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  StopDaemonAtExit stop{[&] { (void)run({"daemon", "stop", "--force"}); }, kyt.kyt_home()};
  auto live = run({"adapter", "update", "tool"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_EQ(live.err, head + "ADAPTER_UPDATE_DONE:tool (re-registered)\n");
  EXPECT_EQ(read_bytes(install() / "bin" / "tool"), "tool 2");
  EXPECT_FALSE(std::filesystem::exists(install() / "daemon-stage"));
  EXPECT_EQ(run({"adapter", "version", "tool"}).out, "2.0.0\n");
}

}  // namespace
}  // namespace kyt::cli::test
