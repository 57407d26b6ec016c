#include "kyt-brain/brain_services.h"

#include "kyt-shell/shell_waker.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason /*reason*/) { shell::start_shell_waker(); }

void start_consumers(const daemon::ConsumerStart& /*start*/) {}

}  // namespace kyt::brain
