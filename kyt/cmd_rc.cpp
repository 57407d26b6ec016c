// kyt rc <id>: attach this terminal to an endpoint's broker-held session
// through the attach client (RcAttach).
#include "kyt-cli/cli_output.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Attaches the terminal to an endpoint's session by way of a client function supplied with the
// invocation. run_rc parses the record itself, fetches the RcAttach handler, turns the two flags
// into an intent word and makes the call. It has its own run function because the handler is
// looked up at run time and may be absent.
constexpr std::string_view kRcViewConflicts[] = {"take"};
// The conflict is declared from both sides, so view and take each name the other.
constexpr std::string_view kTakeConflicts[] = {"view"};

constexpr ArgDef kRcArgs[] = {
    pos("id", "The endpoint id whose broker-held session to attach"),
    flag("view", "Read-only: render output, forward no input").with_conflicts(kRcViewConflicts),
    flag("take",
         "Take control: kick the current controller (a loud notice to them) and drive. Use on an endpoint "
         "another node controls")
        .with_conflicts(kTakeConflicts),
};

int run_rc(const Invocation& in) {
  auto a = CliCommand::Rc::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  auto attach = in.handler<RcAttach>(kRcAttachClient);
  if (attach == nullptr) return in.not_available();
  // With neither flag the intent is control. View is tested first, so the read-only choice would
  // win if both were ever set.
  std::string_view intent = a->view ? "viewer" : a->take ? "take" : "control";
  auto attached = attach(a->id, intent, false);
  if (!attached) return print_failure("RC_FAIL:" + a->id + ": " + attached.error());
  return 0;
}

}  // namespace

std::expected<CliCommand::Rc, CliError> CliCommand::Rc::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // view and take are filled by position; swapping them would compile and turn a read-only attach
  // into taking control.
  return r.done(Rc{r.text("id"), r.flag("view"), r.flag("take")});
}

extern constexpr CommandDef kRcCommand{
    .name = "rc",
    .about = "Attach a local terminal to a broker-held endpoint PTY",
    .long_about = "Attach a local terminal to a broker-held endpoint PTY.\n\n"
                  "Connects to an kyt-hosted session and drives it as a terminal. Local is the degenerate "
                  "single-node case of the cross-node attach (one pump, loopback peer). Detach with the "
                  "**ctrl-b** prefix then `d` (`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the "
                  "session running on the broker. `--view` watches read-only.",
    .args = kRcArgs,
    .run = run_rc,
};

}  // namespace kyt::cli
