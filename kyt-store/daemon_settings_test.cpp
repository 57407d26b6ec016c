/*
 * Exercises the settings file through real files in temporary folders. A table of texts fixes
 * which contents decode and which throw every setting back to its default. The reporting test
 * redirects standard error to see when a problem is printed and when it is not. The saving tests
 * compare the written text, the file mode and the copies moved aside, and the last test lets eight
 * threads change one file at once.
 */
#include "kyt-store/daemon_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::read_file;
using testing::TempDir;

// What `body` writes to fd 2 while it runs.
std::string capture_stderr(const std::function<void()>& body) {
  // Descriptor 2 itself is swapped, not a C++ stream buffer, because the report is written
  // straight to the descriptor. The real one is kept in `saved` and put back before the result is
  // read.
  TempDir dir;
  fs::path out = dir / "stderr";
  int saved = ::dup(2);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  ::dup2(saved, 2);
  ::close(saved);
  // The text is read into the return value before the folder object is destroyed.
  return read_file(out);
}

// Matched by prefix, because the rest of the name is the time of the move, which a test cannot
// know beforehand.
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("daemon.json.damaged-")) out.push_back(e.path());
  }
  return out;
}

// The defaults are spelled out as numbers and then compared as a whole. The last check alone would
// still pass if someone changed a default in the struct, since both sides would change together.
TEST(DaemonSettingsRead, NoFileGivesTheBuiltInSettings) {
  TempDir dir;
  DaemonConfigRead r = read_daemon_config(dir / "daemon.json");
  EXPECT_EQ(r.state, StoreFileState::Absent);
  const DaemonConfig& c = r.config;
  EXPECT_EQ(c.pulse_period_ms, milliseconds(5000));
  EXPECT_EQ(c.protection_window_ms, 2000u);
  EXPECT_EQ(c.crash_grace_ms, milliseconds(2000));
  EXPECT_FALSE(c.full_auto_update);
  EXPECT_FALSE(c.relay_disabled);
  EXPECT_TRUE(c.peer_pump);
  EXPECT_EQ(c.registry_pump_period_ms, milliseconds(30'000));
  EXPECT_EQ(c.registry_evict_after_ms, milliseconds(300'000));
  EXPECT_EQ(c.notif_pump_period_ms, milliseconds(15'000));
  EXPECT_EQ(c.sync_pull_period_ms, milliseconds(60'000));
  EXPECT_EQ(c.update_check_period_ms, milliseconds(3'600'000));
  EXPECT_FALSE(c.auto_suspend_after_ms);
  EXPECT_FALSE(c.resources_blurb);
  EXPECT_TRUE(c.detached_subnets.empty());
  EXPECT_EQ(c.worker_reap_ttl_secs, 86400u);
  EXPECT_EQ(c, DaemonConfig{});
}

TEST(DaemonSettingsRead, FileTexts) {
  const DaemonConfig defaults;
  // Starts from the defaults and applies one change, so each row also demands that every setting
  // it does not name keeps its default.
  auto with = [&](const std::function<void(DaemonConfig&)>& f) {
    DaemonConfig c;
    f(c);
    return c;
  };
  struct Case {
    std::string text;
    StoreFileState state;
    DaemonConfig want;
  };
  const auto ok = StoreFileState::Ok;
  const auto bad = StoreFileState::Damaged;
  // Two rows mark the upper limit: 18446744073709551615, the largest 64-bit value, decodes and is
  // capped to the longest duration, while one more does not fit and damages the file. In the array
  // form values go by key order, so [1000,null,3] sets the first and third keys; the last row has
  // 16 values for 15 keys and is refused.
  const Case cases[] = {
      // Files that decode: each key on its own, null as absent, unknown keys skipped.
      {"{}", ok, defaults},
      {"[]", ok, defaults},
      {" \t\r\n{}\n", ok, defaults},
      {R"({"registry_pump_period_ms":1500})", ok, with([](auto& c) { c.registry_pump_period_ms = milliseconds(1500); })},
      {R"({"sync_pull_period_ms":2500})", ok, with([](auto& c) { c.sync_pull_period_ms = milliseconds(2500); })},
      {R"({"sync_pull_period_ms":null})", ok, defaults},
      {R"({"pulse_period_ms":null})", ok, defaults},
      {R"({"pulse_period_ms":1000})", ok, with([](auto& c) { c.pulse_period_ms = milliseconds(1000); })},
      {R"({"pulse_period_ms":0})", ok, with([](auto& c) { c.pulse_period_ms = milliseconds(0); })},
      {R"({"relay":"disabled"})", ok, with([](auto& c) { c.relay_disabled = true; })},
      {R"({"relay":"Disabled"})", ok, defaults},
      {R"({"relay":" disabled"})", ok, defaults},
      {R"({"relay":""})", ok, defaults},
      {R"({"relay":null})", ok, defaults},
      {R"({"peer_pump":null})", ok, defaults},
      {R"({"peer_pump":false})", ok, with([](auto& c) { c.peer_pump = false; })},
      {R"({"full_auto_update":true})", ok, with([](auto& c) { c.full_auto_update = true; })},
      {R"({"auto_suspend_after_ms":0})", ok, with([](auto& c) { c.auto_suspend_after_ms = 0; })},
      {R"({"resources_blurb":"2 GPUs"})", ok, with([](auto& c) { c.resources_blurb = "2 GPUs"; })},
      {R"({"detached_subnets":["b","a","b"]})", ok, with([](auto& c) { c.detached_subnets = {"b", "a", "b"}; })},
      {R"({"worker_reap_ttl_secs":60,"protection_window_ms":7})", ok,
       with([](auto& c) { c.worker_reap_ttl_secs = 60, c.protection_window_ms = 7; })},
      {R"({"PULSE_PERIOD_MS":1,"other":{"x":[1,2]},"more":"y"})", ok, defaults},
      {R"({"pulse_period_ms":18446744073709551615})", ok,
       with([](auto& c) { c.pulse_period_ms = milliseconds::max(); })},
      // The array form: values by position, only trailing ones left off.
      {R"([1000,null,3])", ok,
       with([](auto& c) { c.pulse_period_ms = milliseconds(1000), c.crash_grace_ms = milliseconds(3); })},
      // Anything wrong anywhere: every setting back to its built-in value.
      {"", bad, defaults},
      {"not json", bad, defaults},
      {"\xEF\xBB\xBF{}", bad, defaults},
      {"{} x", bad, defaults},
      {"5", bad, defaults},
      {R"({"registry_pump_period_ms":"1500"})", bad, defaults},
      {R"({"pulse_period_ms":-1,"peer_pump":false})", bad, defaults},
      {R"({"pulse_period_ms":1.5})", bad, defaults},
      {R"({"pulse_period_ms":1e3})", bad, defaults},
      {R"({"pulse_period_ms":18446744073709551616})", bad, defaults},
      {R"({"pulse_period_ms":1000,"peer_pump":"yes"})", bad, defaults},
      {R"({"relay":{"url":"x"}})", bad, defaults},
      {R"({"relay":["disabled"]})", bad, defaults},
      {R"({"crash_grace_ms":1,"crash_grace_ms":2})", bad, defaults},
      {R"({"crash_grace_ms":null,"crash_grace_ms":2})", bad, defaults},
      {R"({"detached_subnets":["a",1]})", bad, defaults},
      {R"([1,2,3,false,"x",true,7,8,9,10,11,12,"r",[],13,14])", bad, defaults},
  };
  TempDir dir;
  const fs::path path = dir / "daemon.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text replaces the one before at the same path, so a result remembered from an earlier
    // row would fail here.
    dir.write("daemon.json", c.text);
    DaemonConfigRead r = read_daemon_config(path);
    // The state is checked apart from the settings because many good files also give plain
    // defaults; the settings alone could not tell "{}" from "not json".
    EXPECT_EQ(r.state, c.state) << r.problem;
    EXPECT_EQ(r.config, c.want);
  }
}

// A folder cannot be read as text even by root, whom file permissions would not stop, so the
// result does not depend on who runs the test.
TEST(DaemonSettingsRead, FolderInPlaceOfTheFileGivesDefaults) {
  TempDir dir;
  fs::create_directory(dir / "daemon.json");
  DaemonConfigRead r = read_daemon_config(dir / "daemon.json");
  EXPECT_EQ(r.state, StoreFileState::Unreadable);
  EXPECT_EQ(r.config, DaemonConfig{});
}

// The steps build on each other: reported problems are remembered per path for the life of the
// process, so each load's output depends on the loads before it.
TEST(DaemonSettingsRead, BrokenFileIsReportedOncePerProblem) {
  TempDir dir;
  const fs::path path = dir / "daemon.json";
  // An object where `relay` needs text is valid JSON of the wrong type, which damages the whole
  // file.
  dir.write("daemon.json", R"({"relay":{}})");
  std::string first = capture_stderr([&] { EXPECT_EQ(load_daemon_config_from(path), DaemonConfig{}); });
  EXPECT_TRUE(first.starts_with("DAEMON_CONFIG_BAD: " + path.string() + ": ")) << first;
  EXPECT_TRUE(first.ends_with(" — using the built-in settings\n")) << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
  // The same problem again (a reconcile pass every few seconds) stays quiet.
  EXPECT_EQ(capture_stderr([&] { load_daemon_config_from(path); }), "");
  // Mended, the file is used; broken again, it is reported again.
  dir.write("daemon.json", R"({"relay":"disabled"})");
  // This good load also clears the remembered problem. Without it the next break, whose text is
  // the same as the first, would stay quiet.
  EXPECT_EQ(capture_stderr([&] { EXPECT_TRUE(load_daemon_config_from(path).relay_disabled); }), "");
  dir.write("daemon.json", R"({"relay":{}})");
  EXPECT_NE(capture_stderr([&] { load_daemon_config_from(path); }), "");
  // A missing file is the ordinary case and says nothing.
  EXPECT_EQ(capture_stderr([&] { load_daemon_config_from(dir / "none.json"); }), "");
}

TEST(DaemonSettingsSave, WritesEveryKeyInOrder) {
  testing::KytEnv env;
  // Kept in a variable to the end of the test, as the path is worked out anew by each call below.
  auto in_env = env.enter();
  EXPECT_EQ(daemon_json_path(), env.kyt_home() / "daemon.json");
  ASSERT_TRUE(save_daemon_config(load_daemon_config(), daemon_json_path()));
  // The whole text is compared, so key order, indentation and the missing final line feed all
  // count. The two settings without a value are left out, while the empty subnet list is still
  // written as [].
  EXPECT_EQ(read_file(daemon_json_path()),
            "{\n"
            "  \"pulse_period_ms\": 5000,\n"
            "  \"protection_window_ms\": 2000,\n"
            "  \"crash_grace_ms\": 2000,\n"
            "  \"full_auto_update\": false,\n"
            "  \"relay\": \"default\",\n"
            "  \"peer_pump\": true,\n"
            "  \"registry_pump_period_ms\": 30000,\n"
            "  \"registry_evict_after_ms\": 300000,\n"
            "  \"notif_pump_period_ms\": 15000,\n"
            "  \"sync_pull_period_ms\": 60000,\n"
            "  \"update_check_period_ms\": 3600000,\n"
            "  \"detached_subnets\": [],\n"
            "  \"worker_reap_ttl_secs\": 86400\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(daemon_json_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DaemonSettingsSave, SaveThenLoadKeepsTheSettings) {
  TempDir dir;
  const fs::path path = dir / "daemon.json";
  // Besides ordinary values this holds what a save does not keep, an unknown key and a relay text
  // of its own, and a zero that must not be mistaken for an absent value.
  dir.write("daemon.json",
            R"({"pulse_period_ms":1500,"relay":"custom-map","auto_suspend_after_ms":0,)"
            R"("resources_blurb":"gpu","detached_subnets":["x","y"],"unknown":1})");
  DaemonConfig loaded = load_daemon_config_from(path);
  ASSERT_TRUE(save_daemon_config(loaded, path));
  std::string text = read_file(path);
  EXPECT_NE(text.find("\"pulse_period_ms\": 1500,"), std::string::npos);
  EXPECT_NE(text.find("\"relay\": \"default\","), std::string::npos);
  EXPECT_NE(text.find("\"auto_suspend_after_ms\": 0,\n  \"resources_blurb\": \"gpu\","), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // Settings are compared, not texts: the file has lost "custom-map" and the unknown key, yet both
  // readings mean the same.
  EXPECT_EQ(load_daemon_config_from(path), loaded);

  // Values that differ from the defaults in the risky direction: a reap age of 0 treated as absent
  // would come back as 86400.
  DaemonConfig off;
  off.relay_disabled = true;
  off.worker_reap_ttl_secs = 0;
  ASSERT_TRUE(save_daemon_config(off, path));
  EXPECT_EQ(load_daemon_config_from(path), off);
}

TEST(DaemonSettingsSave, BrokenFileIsMovedAsideNotLost) {
  TempDir dir;
  const fs::path path = dir / "daemon.json";
  // The first key is fine and the second has the wrong type, so the file as a whole does not
  // decode.
  const std::string broken = R"({"pulse_period_ms":1000,"peer_pump":"yes"})";
  dir.write("daemon.json", broken);
  std::string said = capture_stderr([&] {
    auto saved = update_daemon_config(path, [](DaemonConfig& c) {
      // The callback sees pure defaults, without the 1000 from the readable key; saving such a mix
      // would hide that the file was broken.
      EXPECT_EQ(c, DaemonConfig{});
      c.detached_subnets.push_back("lab");
      return true;
    });
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(*saved);
  });
  EXPECT_NE(said.find("moved aside"), std::string::npos) << said;
  auto copies = damaged_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy must hold the old text byte for byte, so the user's settings can still be recovered
  // from it.
  EXPECT_EQ(read_file(copies[0]), broken);
  EXPECT_EQ(load_daemon_config_from(path).detached_subnets, std::vector<std::string>{"lab"});

  // A plain save over a broken file keeps it too.
  dir.write("daemon.json", "garbage");
  capture_stderr([&] { ASSERT_TRUE(save_daemon_config(DaemonConfig{}, path)); });
  // Two copies in all: the one from the update above is still there beside the new one.
  EXPECT_EQ(damaged_copies(dir.path()).size(), 2u);
}

TEST(DaemonSettingsSave, UnreadableFileRefusesTheSave) {
  TempDir dir;
  const fs::path path = dir / "daemon.json";
  // Unlike a damaged file, one that cannot be read is not moved aside. Both ways of saving must
  // fail and leave the folder where it is.
  fs::create_directory(path);
  EXPECT_FALSE(save_daemon_config(DaemonConfig{}, path));
  auto changed = update_daemon_config(path, [](DaemonConfig&) { return true; });
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fs::is_directory(path));
}

// Each thread adds one name to the list it is handed. If the lock did not cover both the read and
// the write, two threads could start from the same list and the later save would drop the other's
// name, leaving fewer than eight.
TEST(DaemonSettingsUpdate, ConcurrentChangesAreAllKept) {
  TempDir dir;
  const fs::path path = dir / "daemon.json";
  ASSERT_TRUE(save_daemon_config(DaemonConfig{}, path));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value because the loop goes on counting while the thread runs; the
    // path can be shared by reference since all threads are joined before it goes away.
    threads.emplace_back([&, i] {
      auto r = update_daemon_config(path, [&](DaemonConfig& c) {
        c.detached_subnets.push_back("s" + std::to_string(i));
        return true;
      });
      EXPECT_TRUE(r && *r);
    });
  }
  for (auto& t : threads) t.join();
  // Only the size is checked, as the threads may get the lock in any order.
  EXPECT_EQ(load_daemon_config_from(path).detached_subnets.size(), 8u);
  // A change that declines leaves the file alone.
  std::string before = read_file(path);
  // The callback alters the settings and then declines. It worked on a copy in memory, so the file
  // keeps its text.
  auto r = update_daemon_config(path, [](DaemonConfig& c) {
    c.peer_pump = false;
    return false;
  });
  // Declining is a success that carries false, distinct from an error, so both levels of the
  // result are checked.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(path), before);
}

}  // namespace
}  // namespace kyt::store
