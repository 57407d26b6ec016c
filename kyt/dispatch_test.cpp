// Dispatch from the parsed records to the handler table: which handler runs,
// with which values, and what its exit code becomes.
#include "kyt/dispatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "kyt/command_table.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

// What the fake handlers saw; one command line runs exactly one handler.
struct Seen {
  std::string handler;
  // The arguments a handler got, folded into one string so that a case can state them as a
  // literal, such as "s 1010".
  std::string detail;
  // Stays 0 when dispatch stops before a handler; above 1 would mean that one line ran several.
  int calls = 0;
};
// Handlers are plain function pointers, so the lambdas in fake_handlers cannot capture: what they
// see and the code they return pass through these two globals.
Seen seen;
// Unlike seen, this is not reset by run, so a test that changes it must set it back to 0 for the
// tests after it.
int next_code = 0;

// Overwrites the name and detail but adds to calls, so a second handler in the same run shows up
// as 2.
int record(std::string handler, std::string detail = {}) {
  seen.handler = std::move(handler);
  seen.detail = std::move(detail);
  ++seen.calls;
  return next_code;
}

// One digit per bool in the order given: {true, false, true, false} becomes "1010".
std::string flags(std::initializer_list<bool> bits) {
  std::string out;
  for (bool b : bits) out += b ? '1' : '0';
  return out;
}

CommandHandlers fake_handlers() {
  CommandHandlers h;
  // The digits are detail, show_all, workers and json, so `--subnet s --detail --workers` gives "s
  // 1010".
  h.on<EndpointAction::List>([](const EndpointAction::List& a, bool json) {
    return record("endpoint_list", a.subnet.value_or("-") + " " + flags({a.detail, a.show_all, a.workers, json}));
  });
  h.on<SubnetAction::Status>([](const SubnetAction::Status& a, bool hints, bool json) {
    return record("subnet_status", a.name.value_or("-") + " " + flags({a.nodes, hints, json}));
  });
  h.on<SubnetAction::Serve>([](const std::string& name, bool detached, bool save) {
    return record("subnet_serve", name + " " + flags({detached, save}));
  });
  h.on<DaemonAction::Status>([](bool json) { return record("daemon_status", flags({json})); });
  // The generation is printed from the parsed number, so "+12" on the line comes back as "12".
  h.on<DaemonAction::Brain>([](const DaemonAction::Brain& a) {
    return record("daemon_brain", std::to_string(a.generation) + " " + a.start_reason);
  });
  h.on<EndpointAction::Description>([](const std::optional<DescriptionAction>& a, bool json) {
    return record("endpoint_description", std::string(a ? "set-or-show" : "bare") + " " + flags({json}));
  });
  // This slot returns success or an error text instead of an exit code, so next_code has no effect
  // here. The id "gone" selects the failing path.
  h.on<RcAttach>([](const std::string& id, std::string_view intent,
                    bool skip_offline_check) -> std::expected<void, std::string> {
    record("rc_attach", id + " " + std::string(intent) + " " + flags({skip_offline_check}));
    if (id == "gone") return std::unexpected(std::string("endpoint is offline"));
    return {};
  });
  h.on<CliCommand::Send>([](const CliCommand::Send& a) { return record("send", a.target); });
  h.on<ApiArgs>([](const ApiArgs& a) { return record("api", a.adapter.value_or("-")); });
  h.on<CliCommand::HowTo>([](const CliCommand::HowTo& a, bool json) {
    return record("how_to", a.topic.value_or("-") + " " + flags({json}));
  });
  // The record has a json flag of its own beside the global one; the two are or-ed, so --json
  // before or after the command gives "x 1".
  h.on<CliCommand::SpoolAudit>(
      [](const CliCommand::SpoolAudit& a, bool json) { return record("spool_audit", a.id + " " + flags({a.json || json})); });
  // No handler is set for ring, so a lookup finds null whatever this build has;
  // MissingHandlerRunsNothing relies on that.
  return h;
}

// Runs `args` against the fake handlers with standard error captured.
struct Outcome {
  int code;
  std::string err;
};
Outcome run(std::vector<std::string_view> args) {
  // Cleared on each run, so calls counts this line alone and a name left by an earlier run cannot
  // satisfy a check.
  seen = {};
  kyt::testing::TempDir dir;
  auto path = dir / "stderr";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps the original standard error so it can be put back after the run; otherwise later output
  // would still go to the temporary file.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
  int code = run_cli(args, fake_handlers());
  ::dup2(saved, 2);
  ::close(saved);
  // Read after descriptor 2 is restored and before dir is destroyed on return.
  return {code, kyt::testing::read_file(path)};
}

struct RouteCase {
  std::vector<std::string_view> args;
  std::string handler;
  std::string detail;
};

TEST(Dispatch, RoutesEachCommandToItsHandler) {
  const std::vector<RouteCase> cases = {
      // whoami, bare endpoint and endpoint list are the same view
      {{"whoami"}, "endpoint_list", "- 0000"},
      {{"whoami", "--json"}, "endpoint_list", "- 0001"},
      {{"endpoint"}, "endpoint_list", "- 0000"},
      {{"--json", "endpoint", "list"}, "endpoint_list", "- 0001"},
      {{"endpoint", "list", "--subnet", "s", "--detail", "--workers"}, "endpoint_list", "s 1010"},
      // bare subnet adds the hint lines, subnet status does not
      {{"subnet"}, "subnet_status", "- 010"},
      {{"subnet", "status", "home", "--nodes", "--json"}, "subnet_status", "home 101"},
      {{"subnet", "detach", "home", "--save"}, "subnet_serve", "home 11"},
      {{"subnet", "attach", "home"}, "subnet_serve", "home 00"},
      // bare daemon is the status view
      {{"daemon"}, "daemon_status", "0"},
      {{"daemon", "--json"}, "daemon_status", "1"},
      {{"daemon", "status"}, "daemon_status", "0"},
      {{"daemon", "brain"}, "daemon_brain", "0 cold"},
      {{"daemon", "brain", "--start-reason", "update", "--generation", "+12"}, "daemon_brain", "12 update"},
      {{"endpoint", "description"}, "endpoint_description", "bare 0"},
      {{"endpoint", "description", "show", "--json"}, "endpoint_description", "set-or-show 1"},
      // rc: --view gives viewer, --take gives take, neither control; the offline check stays on
      {{"rc", "bob"}, "rc_attach", "bob control 0"},
      {{"rc", "bob", "--view"}, "rc_attach", "bob viewer 0"},
      {{"rc", "--take", "bob"}, "rc_attach", "bob take 0"},
      {{"send", "bob"}, "send", "bob"},
      {{"api", "--adapter", "a", "capability", "--json"}, "api", "a"},
      {{"how-to", "--json"}, "how_to", "- 1"},
      {{"spool-audit", "x", "--json"}, "spool_audit", "x 1"},
      {{"--json", "spool-audit", "x"}, "spool_audit", "x 1"},
  };
  next_code = 0;
  // EXPECT checks do not end the loop, so one run reports every failing row.
  for (const RouteCase& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.handler << " " << r.err;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.handler, c.handler);
    EXPECT_EQ(seen.detail, c.detail) << c.handler;
  }
}

TEST(Dispatch, HandlerExitCodesPassThrough) {
  next_code = 42;
  // Dispatch itself answers with 0, 1 or 2, so 42 can only have come from the handler.
  EXPECT_EQ(run({"send", "bob"}).code, 42);
  next_code = 0;
}

TEST(Dispatch, RcFailureIsReportedWithExit1) {
  Outcome r = run({"rc", "gone"});
  EXPECT_EQ(r.code, 1);
  // The whole of standard error is compared, so a note printed before the handler runs, such as
  // the one about sudo, would fail this too.
  EXPECT_EQ(r.err, "RC_FAIL:gone: endpoint is offline\n");
}

TEST(Dispatch, MissingHandlerRunsNothing) {
  Outcome r = run({"ring", "bob"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(r.err, "NOT_AVAILABLE: kyt ring is not available in this build\n");
  r = run({"ring"});
  // Without its operand the line is a usage error, which is answered before the handler is looked
  // up: 2, not the 1 of a missing handler.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
}  // namespace kyt::cli
