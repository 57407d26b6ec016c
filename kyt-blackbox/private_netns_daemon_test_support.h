#pragma once
// A test fixture with one daemon started in a private network namespace of
// its own (only its loopback, up), so nothing it sends leaves it. Header-only:
// it uses the broker client, which only the upper modules' test programs link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/abort_cleanup.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::testing {

class PrivateNetnsDaemonTest : public KytTest {
 protected:
  // Starts the daemon in this test's data home with `extra_env` ("K=V")
  // added; skips the test where a private namespace is refused. Callers
  // return when `started_` is still false afterwards (skipped or failed).
  // `bare` starts it by path from an environment holding only the data
  // home's variables (no PATH), as a hook, a service or cron may.
  void start_daemon(const std::vector<std::string>& extra_env = {}, bool bare = false) {
    ProcessOptions options;
    options.env = clean_env();
    for (const auto& [k, v] : kyt.overrides()) {
      if (v) options.env.push_back(k + "=" + *v);
    }
    options.env.push_back("KYT_FORCE_LAUNCH_RUNG=injob");
    for (const auto& e : extra_env) options.env.push_back(e);
    const std::string start = bare ? "exec /usr/bin/env -i KYT_HOME=\"$KYT_HOME\" XDG_RUNTIME_DIR=\"$XDG_RUNTIME_DIR\" "
                                     "HOME=\"$HOME\" KYT_NTP_SERVER=off KYT_FORCE_LAUNCH_RUNG=injob \"$0\" daemon start"
                                   : "exec \"$0\" daemon start";
    auto r = run_process({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c", "ip link set lo up && " + start,
                          kyt_binary().string()},
                         options);
    if (!r.exited_with(0) && r.err.find("unshare") != std::string::npos)
      GTEST_SKIP() << "no private network namespace here: " << r.describe();
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    started_ = true;
    if (!abort_cleanup_) abort_cleanup_.emplace([this] { kill_daemon(); });
  }
  // Stops the daemon and then kills whatever is left of its process tree.
  void TearDown() override {
    if (!started_) return;
    (void)kyt.run({"daemon", "stop", "--force"});
    kill_daemon();
  }
  // Kills what is left of the daemon's process tree.
  void kill_daemon() {
    const std::string pid_text = read_file(kyt.kyt_home() / "daemon.pid");
    if (!pid_text.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid_text)));
  }
  // A broker client on the daemon's socket, waiting up to 30 s for it.
  daemon::BrokerClient client() {
    auto c = daemon::BrokerClient::connect_with_reader_in(
        kyt.runtime_dir() / "kyt", proto::socket_names_for(kyt.kyt_home()).broker, std::chrono::seconds(30));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
  }
  // Whether the broker hosts a session of `id` (true while that is not
  // known, so that a wait for its end asks again).
  bool hosted(const std::string& id) {
    auto sessions = client().sessions();
    if (!sessions) return true;  // not known: ask again
    for (const proto::SessionInfo& s : *sessions)
      if (s.endpoint == id) return true;
    return false;
  }
  // Hosts `script` (sh) for endpoint `id`, with a perch the broker keeps
  // its marks in; the session's id, or nullopt (the failure is recorded).
  std::optional<std::uint64_t> host_script(const std::string& id, const std::string& script) {
    {
      auto scope = kyt.enter();
      const std::filesystem::path perch = store::perch_dir(id);
      std::filesystem::create_directories(perch);
      std::ofstream(perch / "info.json")
          << R"({"id":")" << id << R"(","started":"1","pid":1,"session_id":"s","state":"endpoint"})";
    }
    daemon::BrokerClient c = client();
    proto::SpawnReq spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", script};
    spawn.rows = 24;
    spawn.cols = 80;
    spawn.endpoint = id;
    auto spawned = c.spawn(spawn);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().text());
    if (!spawned) return std::nullopt;
    return spawned->session_id;
  }
  std::string log() const { return read_file(kyt.kyt_home() / "logs" / "daemon.stderr.log"); }

  bool started_ = false;
  // A test program aborted on a time-out ends the daemon too.
  std::optional<AbortCleanup> abort_cleanup_;
};

}  // namespace kyt::testing
