/*
 * Runs an outside program to its end within a time bound and folds spawn, wait and timeout
 * failures into one IPC error type.
 */
#include "kyt-ipc/external_command.h"

#include "kyt-platform/child_process.h"
#include "kyt-platform/platform_error.h"
#include "kyt-runtime/bounded_run.h"

namespace kyt::daemon {

std::expected<ExternalOutput, proto::IpcError> run_external(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds bound, bool capture) {
  platform::SpawnSpec how;
  how.program = program;
  how.args = args;
  // Piped even when the output is not wanted, so the bounded wait can drain
  // it; it is dropped below.
  how.pipe_output = true;
  auto child = platform::ChildProcess::spawn(how);
  if (!child) {
    return std::unexpected(proto::IpcError{proto::IpcErrc::Io, platform::os_error_text(child.error().err), 0});
  }
  auto done = runtime::wait_bounded(*child, bound, program);
  if (!done) {
    // Only a timeout becomes TimedOut; every other launch error is reported as Io, with its own
    // text kept.
    const proto::IpcErrc kind =
        done.error().kind == runtime::LaunchError::Kind::timeout ? proto::IpcErrc::TimedOut : proto::IpcErrc::Io;
    return std::unexpected(proto::IpcError{kind, done.error().to_string(), 0});
  }
  ExternalOutput out;
  // A nonzero exit code is not an error here: the call succeeds and the caller has to look at the
  // code, which may be absent.
  out.exit_code = done->exit_code;
  if (capture) {
    out.out = std::move(done->out);
    out.err = std::move(done->err);
  }
  return out;
}

}  // namespace kyt::daemon
