// The routing table of the stream dispatcher: one entry per service this
// brain runs. A route without an entry counts as Unknown.
#include <fmt/format.h>

#include "kyt-brain/attach_relay_service.h"
#include "kyt-brain/context_sync.h"
#include "kyt-brain/gossip_feeds.h"
#include "kyt-brain/release_exchange.h"
#include "kyt-brain/shell_link_service.h"
#include "kyt-brain/stream_dispatcher.h"
#include "kyt-brain/rest_edge_service.h"
#include "kyt-brain/transfer_service.h"
#include "kyt-brain/wan_feed.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-identity/roster_store.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-remote/serve_probe_answer.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::brain {

namespace {

// The message feed's route: what it keeps across streams, shared by every
// serving thread.
StreamService wan_message_service(const std::string& broker_socket) {
  // The connection and the gate are made once, when the table is built. The lambda holds its own
  // shared pointers to them, so each stream on this route works with the same two objects, and
  // they live as long as the service does.
  auto broker = std::make_shared<KeptBrokerConnection>(broker_socket);
  auto gate = std::make_shared<WanAccessGate>();
  return [broker, gate](HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) -> StreamOutcome {
    WanDeliveryContext context;
    context.perch_root = input.paths.perch_root;
    context.broker = broker;
    context.gate = gate;
    // Without a registry host instances_of stays as constructed. With one, the lambda keeps a bare
    // pointer, so the host must outlive the serve_wan_feed call below; the context holding it is
    // local to this stream.
    if (input.registry != nullptr) {
      daemon::RegistryHost* registry = input.registry;
      context.instances_of = [registry](std::string_view id) { return registry->instances_of(id); };
    }
    auto summary = serve_wan_feed(stream, input.peer_hex, context);
    if (!summary) return StreamFailed{summary.error().message};
    return StreamServed{std::move(*summary)};
  };
}

// The serve probe's route, answering from `admission`'s readings of the
// trust files when given.
StreamService serve_probe_service(std::shared_ptr<StreamAdmission> admission) {
  // Stays default-constructed when there is no admission, and is passed to the probe in that
  // state. Otherwise the captured shared pointer keeps the admission alive for as long as the
  // service.
  remote::ServesSubnetTo serves;
  if (admission)
    serves = [admission](std::string_view subnet, std::string_view peer) {
      return admission->serves_subnet_to(subnet, peer);
    };
  return [serves](HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) -> StreamOutcome {
    auto answered = remote::answer_serve_probe(stream, input.peer_hex, serves);
    if (!answered) return StreamFailed{answered.error().text};
    // "Not serving" is still a served stream: the peer got its answer. StreamFailed is kept for a
    // probe that could not be answered.
    return StreamServed{fmt::format("serve probe: {}", answered->serving ? "serving" : "not serving")};
  };
}

StreamOutcome serve_registry_feed_route(HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) {
  // The feed takes the registry by reference, so a null host has to be turned away before the
  // dereference below.
  if (input.registry == nullptr)
    return refuse_stream(stream.client, input.stream_id, "registry feed: no registry host");
  auto summary = serve_registry_feed(stream, {input.peer_hex, input.conn_id}, *input.registry,
                                     default_shift_endpoint(), daemon::write_stderr_line);
  if (!summary) return StreamFailed{summary.error()};
  return StreamServed{std::move(*summary)};
}

StreamOutcome serve_notif_feed_route(HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) {
  auto summary = serve_notif_feed(stream, input.peer_hex, input.own_node_hex, store::identity_dir() / "notifs.db",
                                  input.paths.perch_root, daemon::write_stderr_line);
  if (!summary) return StreamFailed{summary.error()};
  return StreamServed{std::move(*summary)};
}

// The sync route's, with the one log of branches git could not pack that
// every serving thread shares.
StreamService sync_service() {
  // Made once per table and not once per stream: a log made inside the lambda would start empty
  // each time and repeat the same branch and tip on every pull.
  auto unpacked = std::make_shared<UnpackedBranchLog>(daemon::write_stderr_line);
  return [unpacked](HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) -> StreamOutcome {
    auto store = context::context_store_root();
    if (!store) return StreamFailed{store.error().message()};
    // Visibility is loaded again for each request, so a change of membership or hiding counts from
    // the next stream on. The log is lent as a bare pointer, which the lambda's own shared pointer
    // keeps valid during the call.
    auto outcome = serve_sync_request(stream, input.peer_hex, *store, SyncVisibility::load(), input.paths.scratch_net,
                                      kSyncBuildKeepalive, unpacked.get());
    if (!outcome) return StreamFailed{outcome.error()};
    return StreamServed{"sync: " + sync_outcome_debug(*outcome)};
  };
}

StreamOutcome serve_release_route(HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) {
  const FileStagedReleases staged(input.paths.releases, store::identity_dir());
  auto outcome = serve_release_stream(stream, input.peer_hex, staged, store::RosterStore::load());
  if (!outcome) return StreamFailed{outcome.error()};
  // Failure can come in two layers: as the error of the expected, handled above, or as a
  // ReleaseFailed inside a successful result. Both must end as StreamFailed, or the second would
  // be reported as served.
  if (auto* failed = std::get_if<ReleaseFailed>(&*outcome)) return StreamFailed{failed->text};
  return StreamServed{"release: " + release_outcome_debug(*outcome)};
}

}  // namespace

// Each call makes its own broker connection, gate and unpacked-branch log. Streams share them only
// when they are served from the same table, or from copies of it.
StreamServices brain_stream_services(const std::string& broker_socket, std::shared_ptr<StreamAdmission> admission) {
  StreamServices services;
  services[wire::StreamRoute::WanMessage] = wan_message_service(broker_socket);
  // The last use of admission: after the move the parameter is null, so another route that needs
  // it has to take its copy before this line.
  services[wire::StreamRoute::ServeProbe] = serve_probe_service(std::move(admission));
  services[wire::StreamRoute::ShellLink] = serve_shell_link_route;
  services[wire::StreamRoute::RegistryFeed] = serve_registry_feed_route;
  services[wire::StreamRoute::NotifFeed] = serve_notif_feed_route;
  services[wire::StreamRoute::Sync] = sync_service();
  services[wire::StreamRoute::Release] = serve_release_route;
  services[wire::StreamRoute::Rest] = serve_rest_route;
  services[wire::StreamRoute::Transfer] = serve_transfer_route;
  services[wire::StreamRoute::Attach] = serve_attach_route;
  return services;
}

}  // namespace kyt::brain
