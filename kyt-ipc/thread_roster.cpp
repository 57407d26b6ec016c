/*
 * Keeps at most one pending body per service and launches the bodies on detached threads. The
 * order comes from kDaemonServices, not from the order of the add calls. Starting empties the
 * roster, so all bodies must be added before start.
 */
#include "kyt-ipc/thread_roster.h"

#include "kyt-platform/detached_thread.h"

#include <system_error>
#include <thread>

namespace kyt::daemon {

namespace {
// The enumerator's value is the index into bodies_, so the enumerators must run from 0 without
// gaps and kDaemonServices, which sizes that array, must list each of them.
std::size_t slot(DaemonService service) { return static_cast<std::size_t>(service); }
}  // namespace

std::string_view daemon_service_name(DaemonService service) {
  switch (service) {
    case DaemonService::BrokerAcceptLoop:
      return "broker accept loop";
    case DaemonService::NetBindRetry:
      return "net bind retry";
    case DaemonService::DigestHub:
      return "digest hub";
    case DaemonService::DriveHub:
      return "drive hub";
    case DaemonService::TunnelHub:
      return "tunnel hub";
    case DaemonService::BrainSupervisor:
      return "brain supervisor";
  }
  return "unknown service";
}

bool service_wanted(DaemonService service, const DaemonStartFacts& facts) {
  switch (service) {
    case DaemonService::NetBindRetry:
      return facts.net_bind_failed;
    case DaemonService::TunnelHub:
      return facts.broker_socket_up;
    default:
      return true;
  }
}

void DaemonRoster::add(DaemonService service, ThreadBody body) { bodies_[slot(service)] = std::move(body); }

bool DaemonRoster::has(DaemonService service) const { return bodies_[slot(service)].has_value(); }

std::vector<ServiceStart> DaemonRoster::start(const DaemonStartFacts& facts) {
  std::vector<ServiceStart> tried;
  for (DaemonService service : kDaemonServices) {
    std::optional<ThreadBody>& body = bodies_[slot(service)];
    if (!body) continue;
    ThreadBody taken = std::move(*body);
    // A moved-from optional still counts as filled, so without this reset a second start would try
    // the service again. It comes before the wanted check, so the body of an unwanted service is
    // dropped too.
    body.reset();
    if (!service_wanted(service, facts)) continue;
    tried.push_back({service, platform::start_detached_thread(std::move(taken))});
  }
  return tried;
}

}  // namespace kyt::daemon
