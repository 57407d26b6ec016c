// kyt endpoint rename <old-id> <new-id>: rename an endpoint's id across its
// on-disk state. No handler in this build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

constexpr ArgDef kRenameArgs[] = {
    pos("old_id", "The endpoint's current (bare) id"),
    pos("new_id", "The new (bare) id — charset-validated; `:`/`@` are reserved"),
};

}  // namespace

std::expected<EndpointAction::Rename, CliError> EndpointAction::Rename::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Rename{r.text("old_id"), r.text("new_id")});
}

extern constexpr CommandDef kEndpointRenameCommand{
    .name = "rename",
    .about = "Rename an endpoint's logical id across its on-disk state",
    .long_about = "Rename an endpoint's logical id across its on-disk state.\n\n"
                  "Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker perches, "
                  "and every record naming it. Refuses while the perch is live (stop it first).",
    .args = kRenameArgs,
    .run = run_record<EndpointAction::Rename>,
};

}  // namespace kyt::cli
