#include "kyt-brain/brain_services.h"

#include "kyt-brain/psyche_hosts.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason reason) { start_psyche_hosts(reason); }

void start_consumers(const daemon::ConsumerStart& /*start*/) {}

}  // namespace kyt::brain
