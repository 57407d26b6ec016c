// kyt endpoint suspend <id>: rest an endpoint cold, here or on the node that
// holds it.
#include "kyt/endpoint_handlers.h"
#include "kyt/lifecycle_edge_request.h"

namespace kyt::cli {

int cmd_endpoint_suspend(const EndpointAction::Suspend& args) {
  return request_lifecycle_edge(args.id, proto::RestEvent::Suspend, "SUSPENDED", true);
}

}  // namespace kyt::cli
