#include "kyt-brain/brain_services.h"

#include "kyt-brain/brain_registry.h"
#include "kyt-store/daemon_settings.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason /*reason*/) {}

void start_consumers(const daemon::ConsumerStart& start) {
  auto registry = open_registry_host(start.node_id_hex);
  if (start.start_pump) {
    const store::DaemonConfig config = store::load_daemon_config();
    start_registry_upkeep(registry, config.registry_pump_period_ms, config.registry_evict_after_ms);
  }
}

}  // namespace kyt::brain
