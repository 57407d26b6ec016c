#pragma once
// Starting the brain's peer pump: its tasks built from the daemon settings,
// run under the supervisor on a thread of its own.
#include <functional>
#include <memory>
#include <vector>

#include "kyt-brain/brain_main.h"
#include "kyt-brain/peer_pump.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-store/daemon_settings.h"

namespace kyt::brain {

// The release-pull task (the fourth), which the self-update provides; until
// it does there is none and the pump runs three tasks. Tests and the
// self-update install one here before the pump starts.
using ReleasePullTaskMaker =
    std::function<std::unique_ptr<PumpTask>(const PumpPaths& paths, const store::DaemonConfig& config)>;
void set_release_pull_task_maker(ReleasePullTaskMaker maker);

// The tasks of one run of the loop, in their fixed order.
std::vector<std::unique_ptr<PumpTask>> make_pump_tasks(const std::shared_ptr<daemon::RegistryHost>& host,
                                                       const PumpPaths& paths, const store::DaemonConfig& config);

// Starts the pump thread: the supervisor with a first delay of 5 s, for the
// rest of the process.
void start_peer_pump(const ConsumerStart& start, std::shared_ptr<daemon::RegistryHost> host);

}  // namespace kyt::brain
