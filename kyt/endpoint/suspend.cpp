// kyt endpoint suspend <id>: rest an endpoint cold, here or on the node that
// holds it.
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

int cmd_endpoint_suspend(const EndpointAction::Suspend& args) {
  return request_lifecycle_edge(args.id, proto::RestEvent::Suspend, "SUSPENDED", true);
}

std::expected<EndpointAction::Suspend, CliError> EndpointAction::Suspend::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Suspend{r.text("id")});
}

}  // namespace kyt::cli
