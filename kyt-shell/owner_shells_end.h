#pragma once
// Ending every shell of an endpoint that goes for good (a purge of its
// owner): each is torn down as `kyt shell teardown` does, before the
// owner's records and the shells' folders go, so no shell program runs on
// with nothing left to reach it by.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/adapter_load.h"
#include "kyt-shell/shell_files.h"
#include "kyt-shell/shell_host.h"

namespace kyt::shell {

// Whether a recorded process still runs; recorded_pid_alive unless a test
// says otherwise.
using RecordedAlive = std::function<bool(const RecordedPid&)>;

// Tears down every shell of `owner` under `root` (its close message and
// wait, its program's tree and its waker's watcher killed, its token, hubs
// and owner-shutdown grant forgotten). What still runs or could not be
// looked at afterwards, one text each: "shell <owner>/<name>: its program
// (pid <n>) did not end", "shell <owner>/<name>: its waker's watcher (pid
// <n>) did not end", or the listing's "cannot read <folder>: …" (what was
// not found was not ended). Empty when every shell's processes are gone.
std::vector<std::string> end_owner_shells(const std::filesystem::path& root, std::string_view owner,
                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                          const std::filesystem::path& adapters_dir,
                                          const HostServices& services = real_host_services(),
                                          const RecordedAlive& alive = recorded_pid_alive);

// The texts of end_owner_shells joined with "; ".
std::string running_shells_text(const std::vector<std::string>& running);

}  // namespace kyt::shell
