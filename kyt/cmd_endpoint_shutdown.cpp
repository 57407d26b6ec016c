// kyt endpoint shutdown [<id>]: gracefully shut down an agent's own endpoint.
// No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kShutdownArgs[] = {
    pos_opt("id", "The endpoint id (defaults to the session's own perch)"),
};

}  // namespace

std::expected<EndpointAction::Shutdown, CliError> EndpointAction::Shutdown::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Shutdown{r.opt_text("id")});
}

extern constexpr CommandDef kEndpointShutdownCommand{
    .name = "shutdown",
    .about = "Gracefully shut down an agent's own endpoint",
    .long_about = "Gracefully shut down an agent's own endpoint.\n\n"
                  "Soft-stops the listener, then the suspend edge — the final context save fires and persistent "
                  "shells cascade offline with it.",
    .args = kShutdownArgs,
    .run = run_record<EndpointAction::Shutdown>,
};

}  // namespace kyt::cli
