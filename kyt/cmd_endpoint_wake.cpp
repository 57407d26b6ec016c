// kyt endpoint wake <id>: wake a resting endpoint in place, here or on the
// node that holds it.
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt/command_table.h"
#include "kyt/endpoint_handlers.h"

namespace kyt::cli {

// Sends the wake edge for one endpoint id and hands back the request's result as the exit code.
// The id arrives in an EndpointAction::Wake record built by from_arg_matches, and the command
// entry names both the record and this handler.
int cmd_endpoint_wake(const EndpointAction::Wake& args) {
  return request_lifecycle_edge(args.id, proto::RestEvent::Wake, "WOKE", true);
}

namespace {

constexpr ArgDef kWakePeerIdArgs[] = {
    pos("id", "The endpoint id (qualified `id@node` reaches a paired peer)"),
};

}  // namespace

// Only the id is read, with no check for an @node part; local and qualified ids take the same path
// into request_lifecycle_edge.
std::expected<EndpointAction::Wake, CliError> EndpointAction::Wake::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Wake{r.text("id")});
}

extern constexpr CommandDef kEndpointWakeCommand{
    .name = "wake",
    .about = "Wake a resting endpoint in place",
    .long_about = "Wake a resting endpoint in place.\n\n"
                  "Re-activates the existing seat (state's already there — no fresh spawn), resurfaces undismissed "
                  "notifications, and requests an immediate context freshness pull from trusted peers. Accepts a "
                  "qualified `id@node` for an instance on a paired peer.",
    .args = kWakePeerIdArgs,
    .run = run_record<EndpointAction::Wake, &cmd_endpoint_wake>,
};

}  // namespace kyt::cli
