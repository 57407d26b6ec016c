// kyt ready <id>: register as a reachable agent and print every message as
// it arrives.
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/message_io.h"
#include "kyt-delivery/agent_registration.h"
#include "kyt-delivery/spool_wake.h"
#include "kyt-platform/data_home.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"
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

using Clock = daemon::SpoolWake::Clock;

// Shows the spool's claimable rows; asks for a later look while other live
// processes hold claims (they come back to pending should those end).
void drain(daemon::AgentRegistration& reg, daemon::SpoolWake& wake, Clock::time_point now) {
  bool others_claim = false;
  show_rows(reg, reg.pending_backlog(&others_claim));
  if (others_claim) wake.look_again_later(now);
}

// The daemon's word that the id yielded to another machine that took it
// too (while the two could not hear each other): said once per word.
void note_if_yielded(const std::string& id) {
  if (!store::remove_home_file(store::live_elsewhere_marker_path(id)).value_or(false)) return;
  if (auto note = live_elsewhere_note(id)) print_err(*note + "\n");
}

// Waits for a live frame or a write to the spool, whichever comes first,
// and shows what came. An idle listener sleeps in this one wait: nothing is
// timed, and the spool is opened only when one of its files was written
// (the live road costs no database work). False once the endpoint was
// stopped: what comes then is left to its sender and the spool. A frame
// taken before the stop is shown: its sender may have been told it was.
// How often a listener whose id another listener of this machine took
// looks whether that one still runs.
constexpr std::chrono::milliseconds kTakenLookPeriod{500};

// Says once when another listener of this machine takes the id, and when
// this one has it again because that one ended; true while the other
// holds it.
bool tell_holder(daemon::AgentRegistration& reg, const std::string& id, std::uint32_t& told) {
  using Kind = daemon::AgentRegistration::Holder::Kind;
  const daemon::AgentRegistration::Holder holder = reg.look_at_holder();
  if (holder.kind == Kind::Another && holder.pid != told) {
    told = holder.pid;
    print_err(fmt::format("  note: {} was taken by another listener on this machine (pid {}): what is sent goes "
                          "there while it runs, then here again\n",
                          id, holder.pid));
  } else if (holder.kind == Kind::TakenBack) {
    told = 0;
    print_err(fmt::format("  note: {} is back on this listener (the listener that took it, pid {}, ended)\n", id,
                          holder.pid));
  } else if (holder.kind == Kind::Ours) {
    told = 0;
  }
  return holder.kind == Kind::Another;
}

bool cycle(daemon::AgentRegistration& reg, daemon::SpoolWake& wake, const std::string& id, bool& taken,
           std::uint32_t& told) {
  std::optional<std::chrono::milliseconds> timeout = wake.timeout(Clock::now());
  if (taken) timeout = std::min(timeout.value_or(kTakenLookPeriod), kTakenLookPeriod);
  if (auto frame = reg.receive_or_wake(wake.fd(), timeout)) show_frame(*frame);
  reg.settle_live_copies();
  if (reg.stopped()) return false;
  taken = tell_holder(reg, id, told);
  const auto now = Clock::now();
  if (wake.due(now)) {
    if (reg.stopped()) return false;
    drain(reg, wake, now);
    note_if_yielded(id);
  }
  return true;
}

// --once: one wait of the poll time for a live frame, then the spool.
void cycle_once(daemon::AgentRegistration& reg) {
  if (auto frame = reg.receive()) show_frame(*frame);
  reg.settle_live_copies();
  show_rows(reg, reg.pending_backlog());
}

}  // namespace

int cmd_ready(const CliCommand::Ready& args) {
  std::optional<std::string_view> subnet;
  if (args.subnet) subnet = *args.subnet;
  auto reg = daemon::register_agent(args.id, subnet);
  if (!reg) {
    print_err(fmt::format("READY_FAIL:{}: {}\n", args.id, reg.error().message()));
    return 1;
  }
  store::touch_advertise_now();
  print_status_line("READY:" + args.id);
  // A word left from an earlier run is stale: what holds now is said here.
  (void)store::remove_home_file(store::live_elsewhere_marker_path(args.id));
  if (auto note = live_elsewhere_note(args.id)) print_err(*note + "\n");
  show_rows(*reg, reg->take_initial_backlog());
  if (args.once) {
    cycle_once(*reg);
    reg->release();
    store::touch_advertise_now();
    return 0;
  }
  // The watch starts after the registration's own claim: its first look
  // picks up what was stored in between.
  daemon::SpoolWake wake(reg->perch(), std::chrono::milliseconds(daemon::kReadyPollMs));
  bool taken = false;
  std::uint32_t told = 0;
  while (cycle(*reg, wake, args.id, taken, told)) {
  }
  reg->detach();
  print_status_line(fmt::format("READY_STOPPED:{} (the endpoint was stopped; what comes stays queued until it runs "
                                "`kyt ready {}` again)",
                                args.id, args.id));
  return 0;
}

std::expected<CliCommand::Ready, CliError> CliCommand::Ready::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Ready{r.text("id"), r.flag("once"), r.opt_text("subnet")});
}

}  // namespace kyt::cli
