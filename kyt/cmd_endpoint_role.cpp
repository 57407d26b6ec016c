// kyt endpoint role: show or set the endpoint's durable role. No handler in this
// build.
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// Reads two optional values into an EndpointAction::Role record: which endpoint, and a file
// holding a new role. The array declares them, from_arg_matches fetches them by name, and
// run_record links the record to the command.
constexpr ArgDef kRoleArgs[] = {
    opt("id", "Which local endpoint (auto-detected from the session if omitted)"),
    opt("overwrite", "Replace the role with the contents of <file> (the only writer)").as(ValueKind::Path),
};

}  // namespace

std::expected<EndpointAction::Role, CliError> EndpointAction::Role::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // Both fields stay empty when their options are left out. An empty overwrite is how the record
  // expresses the bare, printing form described in the help.
  return r.done(Role{r.opt_text("id"), r.opt_path("overwrite")});
}

extern constexpr CommandDef kEndpointRoleCommand{
    .name = "role",
    .about = "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the mind "
             "(`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders FIRST at "
             "start-transition context injection. Bare `role` prints the current role; `--overwrite <file>` "
             "replaces it from a file. This is the **sole writer** of the role — no automated path (reconcile / "
             "echo-commune / signoff) ever mutates it",
    .args = kRoleArgs,
    .run = run_record<EndpointAction::Role>,
};

}  // namespace kyt::cli
