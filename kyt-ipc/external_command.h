#pragma once
// Running a short-lived outside program (systemctl, systemd-run) from the
// daemon's lifecycle code: an argument vector, never a shell, with a time
// bound after which its process group is killed.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

struct ExternalOutput {
  std::optional<int> exit_code;  // absent when a signal ended the program
  std::string out;               // captured standard output (empty when not captured)
  std::string err;               // captured standard error (empty when not captured)
};

// Runs `program` (searched on PATH when it holds no '/') with `args`,
// standard input on /dev/null and its output captured (`capture`) or sent to
// /dev/null. Returns what it left once it ended, or why it could not be run
// (an I/O error) or did not end within `bound` (timed out; it is then killed).
std::expected<ExternalOutput, proto::IpcError> run_external(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds bound, bool capture);

}  // namespace kyt::daemon
