// kyt update apply: apply the staged, verified self-update. No handler in this
// build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Describes `update apply`, whose whole input is one flag, so the bare command is valid and gives
// a record with finish false. Fetch has a separate flag set: `--apply` is refused here just as
// `--finish` is refused there.
constexpr ArgDef kApplyArgs[] = {
    flag("finish",
         "Finish onto the new version in one step: install it, then restart the daemon so both the coordinator "
         "and every live agent run the new version. Hosted sessions come back automatically — no manual restart. "
         "Without this flag, install alone leaves the running daemon on the previous version until you restart "
         "it yourself"),
};

}  // namespace

std::expected<UpdateAction::Apply, CliError> UpdateAction::Apply::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Apply{r.flag("finish")});
}

extern constexpr CommandDef kUpdateApplyCommand{
    .name = "apply",
    .about = "Apply the staged, verified self-update now",
    .args = kApplyArgs,
    .run = run_record<UpdateAction::Apply>,
};

}  // namespace kyt::cli
