// kyt rc <id>: attach this terminal to an endpoint's broker-held session
// through the attach client (RcAttach).
#include "kyt-cli/cli_output.h"
#include "kyt/command_table.h"

namespace kyt::cli {

int run_rc(const Invocation& in) {
  auto a = CliCommand::Rc::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  auto attach = in.handler<RcAttach>(kRcAttachClient);
  if (attach == nullptr) return in.not_available();
  std::string_view intent = a->view ? "viewer" : a->take ? "take" : "control";
  auto attached = attach(a->id, intent, false);
  if (!attached) return print_failure("RC_FAIL:" + a->id + ": " + attached.error());
  return 0;
}

std::expected<CliCommand::Rc, CliError> CliCommand::Rc::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Rc{r.text("id"), r.flag("view"), r.flag("take")});
}

}  // namespace kyt::cli
