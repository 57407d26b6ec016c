#include "kyt-brain/brain_services.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason /*reason*/) {}

void start_consumers(const daemon::ConsumerStart& /*start*/) {}

}  // namespace kyt::brain
