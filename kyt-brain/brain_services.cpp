#include "kyt-brain/brain_services.h"

#include "kyt-brain/brain_registry.h"
#include "kyt-brain/psyche_hosts.h"
#include "kyt-brain/stream_dispatcher.h"
#include "kyt-shell/shell_waker.h"
#include "kyt-store/daemon_settings.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason reason) {
  shell::start_shell_waker();
  start_psyche_hosts(reason);
}

void start_consumers(const brain::ConsumerStart& start) {
  // One registry host per brain, shared by the dispatcher and the upkeep.
  auto registry = open_registry_host(start.node_id_hex);
  if (start.start_pump) {
    const store::DaemonConfig config = store::load_daemon_config();
    start_registry_upkeep(registry, config.registry_pump_period_ms, config.registry_evict_after_ms);
  }
  start_stream_dispatcher(start, *registry);
}

}  // namespace kyt::brain
