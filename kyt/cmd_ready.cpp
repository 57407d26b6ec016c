// kyt ready <id>: register as a reachable agent and print every message as
// it arrives.
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/message_io.h"
#include "kyt-delivery/agent_registration.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/nudge_files.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

[[noreturn]] void stdout_failed(int err) {
  throw FatalError(std::string("failed printing to stdout: ") + std::strerror(err), err);
}

// Prints spool rows in order; each leaves the spool only once printed.
void show_rows(const daemon::AgentRegistration& reg, const std::vector<store::TakenRow>& rows) {
  int err = 0;
  reg.show_rows(rows, [&](const store::TakenRow& row) {
    err = print_message_events(row.from_id, row.body);
    return err == 0;
  });
  if (err != 0) stdout_failed(err);
}

// Prints one live message, then acknowledges it; unacknowledged, the
// sender keeps it.
void show_frame(daemon::ReceivedFrame& frame) {
  if (int err = print_message_events(frame.message().from, frame.message().body); err != 0)
    stdout_failed(err);
  frame.acknowledge();
}

using Clock = std::chrono::steady_clock;

// One wait for a live frame, then the spool. While frames keep coming the
// spool is looked at once per poll period rather than after every frame:
// the live road then costs no database work.
void cycle(daemon::AgentRegistration& reg, Clock::time_point& next_drain) {
  bool got = false;
  if (auto frame = reg.receive()) {
    show_frame(*frame);
    got = true;
  }
  reg.settle_live_copies();
  auto now = Clock::now();
  if (got && now < next_drain) return;
  show_rows(reg, reg.pending_backlog());
  next_drain = now + std::chrono::milliseconds(daemon::kReadyPollMs);
}

}  // namespace

int cmd_ready(const CliCommand::Ready& args) {
  std::optional<std::string_view> subnet;
  if (args.subnet) subnet = *args.subnet;
  auto reg = daemon::register_agent(args.id, subnet);
  if (!reg) {
    print_err(fmt::format("READY_FAIL:{}: {}\n", args.id, reg.error()));
    return 1;
  }
  store::touch_advertise_now();
  print_status_line("READY:" + args.id);
  show_rows(*reg, reg->take_initial_backlog());
  Clock::time_point next_drain{};
  if (args.once) {
    cycle(*reg, next_drain);
    reg->release();
    store::touch_advertise_now();
    return 0;
  }
  for (;;) cycle(*reg, next_drain);
}

namespace {

constexpr ArgDef kReadyArgs[] = {
    pos("id", "This agent's perch id"),
    flag("once",
         "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses that cannot host a "
         "long-running listener)"),
    opt("subnet",
        "Home subnet for a NEW endpoint (required on a multi-subnet node — home is assigned at creation, never "
        "guessed)"),
};

}  // namespace

std::expected<CliCommand::Ready, CliError> CliCommand::Ready::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Ready{r.text("id"), r.flag("once"), r.opt_text("subnet")});
}

extern constexpr CommandDef kReadyCommand{
    .name = "ready",
    .about = "Become reachable: register the perch and listen (blocks)",
    .long_about = "Become reachable: register the perch and listen (blocks).\n\n"
                  "Drains the spooled backlog first; each received message prints to stdout. With --once, runs a "
                  "single drain+receive cycle and exits.",
    .args = kReadyArgs,
    .run = run_record<CliCommand::Ready, &cmd_ready>,
};

}  // namespace kyt::cli
