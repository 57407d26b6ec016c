#pragma once
// What the brain starts besides its broker loop. Each service keeps its own
// start function in its own file; these two run them in order, once per
// brain process.
#include "kyt-brain/brain_main.h"

namespace kyt::brain {

// The side threads: started right after `brain.ready` is first written.
void start_side_threads(daemon::BrainStartReason reason);

// The network consumers: started once the broker reports its network
// host enabled.
void start_consumers(const brain::ConsumerStart& start);

}  // namespace kyt::brain
