// kyt endpoint stop <id>: soft-stop a perch. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kStopArgs[] = {
    pos("id", "Perch id to stop"),
};

}  // namespace

std::expected<EndpointAction::Stop, CliError> EndpointAction::Stop::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Stop{r.text("id")});
}

extern constexpr CommandDef kEndpointStopCommand{
    .name = "stop",
    .about = "Soft-stop a perch (spool preserved)",
    .long_about = "Soft-stop a perch (spool preserved).\n\n"
                  "Removes the ready marker and unregisters the perch; the spool is preserved.",
    .args = kStopArgs,
    .run = run_record<EndpointAction::Stop>,
};

}  // namespace kyt::cli
