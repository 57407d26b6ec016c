#pragma once
// How long a trial of a new build and the `kyt update apply --finish` that
// waits for it take at most: the --finish itself waits that long for the
// verdict, and an apply of another data home on the same install folder
// waits no longer than the whole of such a --finish for that trial.
#include <chrono>
#include <string>

#include "kyt-ipc/daemon_probe.h"

namespace kyt::cli {

// How long --finish waits for the daemon's trial of the new build: three
// early exits with their back-off, or a 30 s wait for readiness, and slack.
inline constexpr std::chrono::seconds kTrialVerdictWait{90};
// How long --finish waits for the daemon it stops to go.
inline constexpr std::chrono::seconds kDaemonStopWait{10};
// The most a --finish holds a build on trial and the build kept to roll it
// back: it stops its daemon, starts it on the new build, waits for the
// verdict, and after a rollback stops and starts the daemon once more.
inline constexpr std::chrono::seconds kOtherHomeTrialWait =
    kTrialVerdictWait + 2 * (kDaemonStopWait + std::chrono::ceil<std::chrono::seconds>(daemon::kStartWindow));

// kOtherHomeTrialWait, or the milliseconds KYT_OTHER_TRIAL_WAIT_MS gives
// (a positive decimal; tests shorten the wait with it).
std::chrono::milliseconds other_home_trial_wait();

// "<n> s", or "<n> ms" for a wait that is no whole number of seconds.
std::string wait_text(std::chrono::milliseconds wait);

}  // namespace kyt::cli
