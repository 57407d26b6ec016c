#pragma once
// The daemon's watch over how commands reach it, while it serves: a runtime
// folder removed under it (as a login manager does with the user's session
// folder at logout) is made again with the daemon's sockets in it once its
// parent is back, and a record of that folder in the data home that was
// removed or rewritten is written again. A SIGTERM stops the daemon as a
// `kyt daemon stop` does, so a stop reaches it also when no socket does.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kyt::daemon {

inline constexpr std::chrono::milliseconds kSocketKeeperPeriod{250};

// One look: writes the record of `run_dir` in data home `home` again when it
// names another folder (or is gone), and when the socket `probe_name` in
// `run_dir` is gone, makes `run_dir` again (private, as it was made at the
// start) and every listening socket of this process in it. What was mended,
// one line each for the daemon log; empty when nothing was.
std::vector<std::string> mend_reachability(const std::filesystem::path& home, const std::filesystem::path& run_dir,
                                           const std::string& probe_name);

// Starts the watch on a thread of its own: a look every kSocketKeeperPeriod,
// its lines written to standard error, until `stopped` says the daemon
// stops; `stop` is called once when a SIGTERM arrives. False when the
// signal could not be caught or the thread not started.
bool start_socket_keeper(const std::filesystem::path& home, const std::filesystem::path& run_dir,
                         const std::string& probe_name, std::function<void()> stop, std::function<bool()> stopped);

}  // namespace kyt::daemon
