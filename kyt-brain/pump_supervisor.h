#pragma once
// Keeps the peer pump running for the life of the brain: reruns the loop
// after every return, waiting longer after runs that ended quickly, until
// the stop flag is set.
#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

#include "kyt-brain/peer_pump.h"

namespace kyt::brain {

// One run of the loop; its error when it failed. It may also throw.
using PumpRun = std::function<PumpResult()>;

// Runs `run` again and again until `stop` is set. After each run that ends
// while `stop` is clear it prints one of "PEER_PUMP_PANIC: {message}" (an
// exception: its what(), else "<non-string panic>"), "PEER_PUMP_FAIL:
// {error}" or "PEER_PUMP_EXIT: loop returned without stop — restarting",
// then "PEER_PUMP_RESTART: supervised restart in {n}s", and waits: the
// initial delay after a run of 60 s or more, else twice the last delay, at
// most 300 s; in slices of 200 ms, checking `stop` before each.
void supervise_peer_pump(const std::atomic<bool>& stop, std::chrono::milliseconds initial_delay, const PumpRun& run,
                         const PumpClock& clock, const std::function<void(std::string_view line)>& emit);

}  // namespace kyt::brain
