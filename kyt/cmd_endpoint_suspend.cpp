// kyt endpoint suspend <id>: rest an endpoint cold, here or on the node that
// holds it.
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt/command_table.h"
#include "kyt/endpoint_handlers.h"

namespace kyt::cli {

// Sends the suspend edge for one endpoint id and returns the result of that request as the exit
// code. The command entry below parses the id into an EndpointAction::Suspend record, and
// run_record pairs that record with this handler.
int cmd_endpoint_suspend(const EndpointAction::Suspend& args) {
  return request_lifecycle_edge(args.id, proto::RestEvent::Suspend, "SUSPENDED", true);
}

namespace {

constexpr ArgDef kPeerIdArgs[] = {
    pos("id", "The endpoint id (qualified `id@node` reaches a paired peer)"),
};

}  // namespace

std::expected<EndpointAction::Suspend, CliError> EndpointAction::Suspend::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // The id is kept as typed, including any @node part; nothing here splits it, so the handler
  // passes the qualified form on to request_lifecycle_edge.
  return r.done(Suspend{r.text("id")});
}

extern constexpr CommandDef kEndpointSuspendCommand{
    .name = "suspend",
    .about = "Rest an endpoint cold (the suspend edge)",
    .long_about = "Rest an endpoint cold (the suspend edge).\n\n"
                  "The resting state machine's suspend edge. From dormant — or straight from active, in which case "
                  "the final context save still fires first. Accepts a qualified `id@node` to suspend an instance "
                  "on a paired peer.",
    .args = kPeerIdArgs,
    .run = run_record<EndpointAction::Suspend, &cmd_endpoint_suspend>,
};

}  // namespace kyt::cli
