// kyt endpoint wake <id>: wake a resting endpoint in place, here or on the
// node that holds it.
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

int cmd_endpoint_wake(const EndpointAction::Wake& args) {
  return request_lifecycle_edge(args.id, proto::RestEvent::Wake, "WOKE", true);
}

std::expected<EndpointAction::Wake, CliError> EndpointAction::Wake::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Wake{r.text("id")});
}

}  // namespace kyt::cli
