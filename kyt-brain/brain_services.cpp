#include "kyt-brain/brain_services.h"

#include "kyt-brain/psyche_hosts.h"
#include "kyt-brain/stream_dispatcher.h"
#include "kyt-daemon/registry_host.h"
#include "kyt-shell/shell_waker.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason reason) {
  shell::start_shell_waker();
  start_psyche_hosts(reason);
}

void start_consumers(const daemon::ConsumerStart& start) {
  // The brain's registry host lives as long as the process.
  static daemon::RegistryHost* const registry = new daemon::RegistryHost(start.node_id_hex);
  start_stream_dispatcher(start, *registry);
}

}  // namespace kyt::brain
