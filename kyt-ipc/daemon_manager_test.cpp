/*
 * Pins down the at-logon note and the manager that controls nothing, without running any program.
 * The text rules are checked first on fixed actions and listings, then the query that feeds them
 * is driven through a scripted runner in place of systemctl. Expected notes are put together from
 * one shared prefix and one warning builder, so a change of wording has to be made here too.
 */
#include "kyt-ipc/daemon_manager.h"

#include <gtest/gtest.h>

#include <map>

namespace kyt::daemon {
namespace {

const std::string T(kLogonTaskRegistered);

// The action is expected as it stands after trimming but in its original case; lower-casing serves
// the stale check only.
std::string warning(std::string_view action) {
  return T + "\n  WARNING stale at-logon action `" + std::string(action) +
         "` (bare `daemon run`, no `--detached`) — a legacy registration. Re-register via the current installer (or "
         "`kyt daemon start`). Harmless (the daemon self-protects) but re-register to clear.";
}

TEST(LogonAction, StaleOnlyForBareDaemonRun) {
  const struct {
    std::string_view action;
    bool stale;
  } cases[] = {
      {"/usr/bin/kyt daemon run --detached", false},
      {"/usr/bin/kyt daemon start", false},
      {"/usr/bin/kyt daemon run", true},
      {"/USR/BIN/KYT DAEMON RUN", true},
      {"/usr/bin/kyt DAEMON RUN --DETACHED", false},
      {"", false},
      {"/usr/bin/kyt daemon status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_logon_action(c.action), c.stale) << c.action;
}

// The third listing covers two rules at once: "  ExecStart=/usr/bin/kyt daemon run  \r" must lose
// its spaces and carriage return, and the later, harmless ExecStart= line must not override it.
TEST(LogonAction, NoteReadsTheFirstExecStartLine) {
  const struct {
    std::string listing;
    std::string note;
  } cases[] = {
      {"# /home/u/.config/systemd/user/kyt-core-daemon.service\n[Service]\nExecStart=/usr/bin/kyt daemon run "
       "--detached\n",
       T},
      {"[Service]\nExecStart=/usr/bin/kyt daemon start\n", T},
      {"[Service]\r\n  ExecStart=/usr/bin/kyt daemon run  \r\nExecStart=/usr/bin/kyt daemon start\n",
       warning("/usr/bin/kyt daemon run")},
      {"[Service]\nType=simple\n", T},
      {"[Service]\nExecStart=\n", T},
      {"", T},
  };
  for (const auto& c : cases) EXPECT_EQ(logon_task_note(c.listing), c.note) << c.listing;
}

// A runner that answers from a table keyed by the systemctl verb.
ProgramRunner fake_runner(std::map<std::string, std::optional<ProgramRun>> answers,
                          std::vector<std::string>* asked = nullptr) {
  // The table is copied into the runner, but `asked` stays a plain pointer, so the vector must
  // outlive the runner.
  return [answers, asked](const std::string& program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, "systemctl");
    EXPECT_EQ(args.front(), "--user");
    EXPECT_EQ(args.back(), std::string(kLogonUnit));
    if (asked) asked->push_back(args.at(1));
    auto it = answers.find(args.at(1));
    // A verb with no entry acts like a program that could not be run, which differs from one that
    // ran and exited with 1.
    return it == answers.end() ? std::nullopt : it->second;
  };
}

TEST(LogonTask, QueryFollowsTheUnitState) {
  // No systemctl (or no user manager): nothing registered.
  std::vector<std::string> asked;
  EXPECT_EQ(query_logon_task(fake_runner({}, &asked)), std::nullopt);
  // After a failed is-enabled the query must stop, so "cat" is not asked for.
  EXPECT_EQ(asked, std::vector<std::string>{"is-enabled"});
  // Not enabled.
  EXPECT_EQ(query_logon_task(fake_runner({{"is-enabled", ProgramRun{1, ""}}})), std::nullopt);
  // Enabled, listing unavailable: the plain note.
  EXPECT_EQ(query_logon_task(fake_runner({{"is-enabled", ProgramRun{0, ""}}, {"cat", ProgramRun{1, ""}}})), T);
  // Enabled with a stale action.
  EXPECT_EQ(query_logon_task(fake_runner(
                {{"is-enabled", ProgramRun{0, ""}}, {"cat", ProgramRun{0, "ExecStart=/opt/kyt daemon run\n"}}})),
            warning("/opt/kyt daemon run"));
}

TEST(LogonTaskManager, ControlsNothing) {
  LogonTaskManager m;
  EXPECT_FALSE(m.is_installed());
  EXPECT_FALSE(m.is_active());
  EXPECT_EQ(m.manager_name(), "manual");
  // Asserted rather than expected, because reading error() from a successful result is undefined.
  ASSERT_FALSE(m.start_service());
  EXPECT_EQ(m.start_service().error().text(), "no controllable service on Linux (the at-logon unit is boot-only)");
  ASSERT_FALSE(m.stop_service());
  EXPECT_EQ(active_manager_name(), std::nullopt);
}

}  // namespace
}  // namespace kyt::daemon
