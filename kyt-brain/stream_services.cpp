// The routing table of the stream dispatcher: one entry per service this
// brain runs. A route without an entry counts as Unknown.
#include <fmt/format.h>

#include "kyt-brain/stream_dispatcher.h"
#include "kyt-brain/wan_feed.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-remote/serve_probe_answer.h"

namespace kyt::brain {

namespace {

StreamOutcome serve_wan_message(daemon::BrokerClient& client, const ServeInput& input, const json::Value& /*first*/) {
  WanDeliveryContext context;
  context.perch_root = input.paths.perch_root;
  context.broker_socket = input.broker_socket;
  if (input.registry != nullptr) {
    daemon::RegistryHost* registry = input.registry;
    context.instances_of = [registry](std::string_view id) { return registry->instances_of(id); };
  }
  auto summary = serve_wan_feed(client, input.stream_id, input.peer_hex, context);
  if (!summary) return StreamFailed{summary.error().message};
  return StreamServed{std::move(*summary)};
}

StreamOutcome serve_serve_probe(daemon::BrokerClient& client, const ServeInput& input, const json::Value& /*first*/) {
  auto answered = remote::answer_serve_probe(client, input.stream_id, input.peer_hex);
  if (!answered) return StreamFailed{answered.error().text};
  return StreamServed{fmt::format("serve probe: {}", answered->serving ? "serving" : "not serving")};
}

}  // namespace

StreamServices brain_stream_services() {
  StreamServices services;
  services[wire::StreamRoute::WanMessage] = serve_wan_message;
  services[wire::StreamRoute::ServeProbe] = serve_serve_probe;
  return services;
}

}  // namespace kyt::brain
