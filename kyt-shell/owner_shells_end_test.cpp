/*
 * Runs end_owner_shells on real sleeping processes, one recorded as a shell's program and one as a
 * waker's watcher. One test lets the real liveness check confirm that both are gone; the other
 * replaces that check to see the texts for processes that stay.
 */
#include "kyt-shell/owner_shells_end.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyt-platform/child_process.h"
#include "kyt-platform/process_facts.h"
#include "kyt-shell/shell_test_support.h"

namespace kyt::shell {
namespace {

using testing::PerchTree;

// Stands in for the daemon-facing services: the broker lookup fails, and delivery and hub clearing
// do nothing, so hosting and teardown run without a daemon.
HostServices quiet_services() {
  HostServices s;
  s.broker_socket = [] { return std::expected<std::string, ShellLinkError>(std::unexpected("no daemon in tests")); };
  s.deliver = [](const std::filesystem::path&, std::string_view, std::string_view) {};
  s.clear_hubs = [](std::string_view, std::string_view) {};
  return s;
}

// An owner with one shell running its program and one offline shell whose
// waker's watcher runs: both processes end before the call returns.
class OwnerShellsEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.add_owner("own");
    running = tree.add_shell("own", "box");
    runtime::Shell section;
    // exec replaces sh by sleep, so no extra child is left between the two. The link token follows
    // the script as a further argument, which the script ignores.
    section.spawn = "sh -c \"exec sleep 300\" {link_token}";
    auto pid = host_shell(tree.root(), "own", running, "box", section, quiet_services());
    ASSERT_TRUE(pid) << pid.error();
    program = *pid;
    watched = tree.add_shell("own", "box");
    platform::SpawnSpec plan;
    plan.program = "sleep";
    plan.args = {"300"};
    auto spawned = platform::ChildProcess::spawn(plan);
    ASSERT_TRUE(spawned);
    watcher.emplace(std::move(*spawned));
    // No waker is started here; writing the pid file by hand is enough, because end_owner_shells
    // finds the watcher through that file.
    ASSERT_TRUE(write_pid_file(tree.folder("own", watched), kWakerPidFile, static_cast<std::uint32_t>(watcher->pid())));
  }
  void TearDown() override {
    // Kills both again, so a test that failed before the teardown leaves no sleeper behind.
    platform::kill_process_tree(program);
    if (watcher) watcher->kill_group();
  }

  PerchTree tree;
  std::string running, watched;
  std::uint32_t program = 0;
  std::optional<platform::ChildProcess> watcher;
  const std::vector<runtime::LoadedAdapter> adapters{testing::shell_adapter("box")};
};

TEST_F(OwnerShellsEnd, EveryShellsProgramAndWatcherEnd) {
  EXPECT_EQ(end_owner_shells(tree.root(), "own", adapters, "", quiet_services()), std::vector<std::string>{});
  EXPECT_FALSE(platform::pid_alive(program));
  EXPECT_FALSE(platform::pid_alive(static_cast<platform::Pid>(watcher->pid())));
  // Another owner has nothing to end.
  EXPECT_EQ(end_owner_shells(tree.root(), "nobody-here", adapters, "", quiet_services()), std::vector<std::string>{});
}

// A process that does not end is named, so the purge does not claim it.
TEST_F(OwnerShellsEnd, AProcessThatDoesNotEndIsNamed) {
  // Each recorded process is now waited for until its two-second limit, so this test takes about
  // four seconds for the two of them.
  const auto never_ends = [](const RecordedPid&) { return true; };
  // The texts follow the order in which the shells are listed. Neither shell has both pid files,
  // so each gives one text.
  EXPECT_EQ(end_owner_shells(tree.root(), "own", adapters, "", quiet_services(), never_ends),
            (std::vector<std::string>{
                fmt::format("shell own/{}: its program (pid {}) did not end", running, program),
                fmt::format("shell own/{}: its waker's watcher (pid {}) did not end", watched, watcher->pid())}));
}

}  // namespace
}  // namespace kyt::shell
