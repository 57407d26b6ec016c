// kyt daemon brain: the brain child process the broker spawns and supervises
// (hidden).
#include "kyt-brain/brain_process.h"
#include "kyt/command_table.h"

namespace kyt::cli {

std::expected<DaemonAction::Brain, CliError> DaemonAction::Brain::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Brain{r.u64("generation"), r.text("start_reason")});
}

int cmd_daemon_brain(const DaemonAction::Brain& args) {
  return brain::run_brain_main(args.generation, args.start_reason);
}

}  // namespace kyt::cli
