#pragma once
// The brain process of this data home: the daemon log, the settings,
// `brain.ready` with the executable's hash, and the services the brain runs
// (side threads and network consumers), put together for `run_brain_on`.
#include <cstdint>
#include <string_view>

#include "kyt-brain/brain_main.h"

namespace kyt::brain {

// The services of the real process.
brain::BrainServices default_brain_services();

// The brain of this data home with the real services and timing; returns
// the failure that ended it (a data home that cannot be resolved included).
daemon::BrokerError run_brain(std::uint64_t generation, daemon::BrainStartReason reason);

// Maps the start-reason text and runs the brain; the failure that ended it.
daemon::BrokerError start_brain(std::uint64_t generation, std::string_view start_reason);

// The `kyt daemon brain` handler: runs the brain, writes "BRAIN_EXIT: <error>"
// on standard error when it returns and gives the exit code 1.
int run_brain_main(std::uint64_t generation, std::string_view start_reason);

}  // namespace kyt::brain
