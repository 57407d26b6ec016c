// kyt endpoint wake <id>: wake a resting endpoint in place, here or on the
// node that holds it.
#include "kyt/endpoint_handlers.h"
#include "kyt/lifecycle_edge_request.h"

namespace kyt::cli {

int cmd_endpoint_wake(const EndpointAction::Wake& args) {
  return request_lifecycle_edge(args.id, proto::RestEvent::Wake, "WOKE", true);
}

}  // namespace kyt::cli
