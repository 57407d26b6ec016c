#pragma once
// The update part of `kyt daemon status`: what the releases folder says of
// the last self-update, as the installed build tells it.
#include <cstdint>
#include <string>

#include "kyt-json/json_value.h"

namespace kyt::cli {

struct UpdateStatus {
  // "on-trial", "waiting" (installed, no daemon to try it), "rolled-back",
  // "cut-short" (an apply ended before it installed anything) or
  // "not-installed" (the applied release is no longer the installed build),
  // "staged" (a newer release is staged and not applied), "not-accepted"
  // (the installed kyt is a build this data home's records and trusted keys
  // do not accept, so the daemon stays on what it runs), "broker-behind"
  // (the brain runs the installed build, the broker the one the daemon
  // started with; told by `kyt daemon status`); empty when there is nothing
  // to tell.
  std::string phase;
  std::uint64_t version = 0;
  std::string line;  // "update: …"
  // On trial or waiting: this command runs the previous build the update
  // keeps beside the installed one, not the installed build.
  bool running_kept = false;
  // Rolled back: the daemon's broker still runs the build that was rolled
  // back, `rolled_back_label`.
  bool broker_runs_rolled_back = false;
  std::string rolled_back_label;
};

// "YYYY-MM-DD HH:MM:SS UTC" of Unix milliseconds.
std::string utc_text(std::uint64_t ms);

// Reads the releases folder of this data home; `daemon_running` tells a
// trial under way from one that waits for the daemon.
UpdateStatus read_update_status(bool daemon_running);

// {"phase": …, "version": N}; null when there is nothing to tell.
json::Value update_status_json(const UpdateStatus& status);

}  // namespace kyt::cli
