#pragma once
// One program running under a pseudo-terminal on behalf of the broker: its
// input writer, output reader, size, kill and wait. The program runs in a new
// session (and so its own process group) with the pty as its controlling
// terminal, below a reaper that is our child (spawn_below_reaper): the
// reaper's tree holds all the program started, and the reaper ends as the
// program does. Each operation takes exactly one lock of its own part.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-platform/unique_fd.h"
#include "kyt-term/pty_io.h"
#include "kyt-term/surface_error.h"

namespace kyt::term {

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

struct ChildExit {
  // The exit status; for a program ended by a signal, 128 + the signal number.
  std::uint32_t code = 0;
};

// The command to start: program, arguments, working folder and environment
// entries set on top of the daemon's own environment.
class PtyCommand {
 public:
  explicit PtyCommand(std::string program) : program_(std::move(program)) {}
  PtyCommand& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  PtyCommand& cwd(std::string folder) {
    cwd_ = std::move(folder);
    return *this;
  }
  // Sets a variable for the child, replacing one of the same name.
  PtyCommand& env(std::string name, std::string value);
  // Input reaches the program byte by byte: no line editing (whose line
  // buffer holds only 4095 bytes), no signal keys and no flow-control keys.
  PtyCommand& raw_input() {
    raw_input_ = true;
    return *this;
  }
  bool wants_raw_input() const { return raw_input_; }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<std::string>& working_folder() const { return cwd_; }
  const std::vector<std::pair<std::string, std::string>>& env_entries() const { return env_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool raw_input_ = false;
};

class PtySurface {
 public:
  ~PtySurface();
  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;

  // The program's process id (also its process group and session id).
  std::optional<std::uint32_t> process_id() const { return pid_; }
  // Writes all of the bytes to the program's input.
  SurfaceResult<void> write(std::span<const std::uint8_t> bytes) { return writer_->write(bytes); }
  SurfaceResult<void> write(std::string_view bytes) { return writer_->write(bytes); }
  // The same, telling `progress` what the terminal took (PtyWriter::write).
  SurfaceResult<void> write(std::string_view bytes, const PtyWriter::WriteProgress& progress) {
    return writer_->write(bytes, progress);
  }
  // Sets the terminal size; the program receives SIGWINCH.
  SurfaceResult<void> resize(std::uint16_t rows, std::uint16_t cols);
  // The program's output stream, the first time; SurfaceError::ReaderTaken after.
  SurfaceResult<std::unique_ptr<PtyReader>> take_reader();
  // Ends the program with everything below its reaper, with SIGKILL. Always
  // succeeds, also when the program has already exited. Never waits for a
  // thread blocked in wait().
  SurfaceResult<void> kill();
  // Ends the reaper, the program and every process below them, in any group
  // or session (kill_process_tree), while the reaper's id is still ours;
  // nothing once it has been reaped. An Io error naming the process that
  // could not be signalled.
  SurfaceResult<void> kill_tree();
  // Blocks until the program exits (its reaper ends with it) and returns its
  // status (the same status again on later calls).
  SurfaceResult<ChildExit> wait();
  // A new holder of the shared input writer.
  std::shared_ptr<PtyWriter> writer_handle() const { return writer_; }

 private:
  friend SurfaceResult<std::shared_ptr<PtySurface>> spawn_under_pty(const PtyCommand&,
                                                                    TerminalSize);
  PtySurface(int pid, int child, int control_fd, std::shared_ptr<PtyWriter> writer,
             std::unique_ptr<PtyReader> reader);

  const std::optional<std::uint32_t> pid_;
  const int child_;  // our child: the program's reaper
  std::shared_ptr<PtyWriter> writer_;

  std::mutex control_mu_;
  platform::UniqueFd control_fd_;

  std::mutex child_mu_;  // held for the whole of wait()
  std::optional<ChildExit> exit_;

  std::mutex kill_mu_;  // guards the child's pid against reuse: set once reaped
  bool reaped_ = false;

  std::mutex reader_mu_;
  std::unique_ptr<PtyReader> reader_;
};

// Opens a pseudo-terminal of the given size and starts the command on it.
// A program that cannot be started (missing, not executable, bad working
// folder) gives SurfaceError::SpawnChild naming the cause; a pty that cannot
// be opened gives SurfaceError::OpenPty.
SurfaceResult<std::shared_ptr<PtySurface>> spawn_under_pty(const PtyCommand& command,
                                                          TerminalSize size);

}  // namespace kyt::term
