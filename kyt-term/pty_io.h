#pragma once
// The two ends of a pseudo-terminal's control side that threads share: the
// program's input (written by the session's input writer and by the output
// reader's cursor answers) and its output. The descriptors are non-blocking;
// waiting is done with poll(), so a hang-up of the terminal always ends a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kyt-platform/unique_fd.h"
#include "kyt-term/surface_error.h"

namespace kyt::term {

// The program's input. Writes are serialised by the writer's lock, so one
// write never lands inside another. The descriptor closes with the last
// holder of the shared handle.
class PtyWriter {
 public:
  // Bytes queued by write_soon() beyond this are dropped.
  static constexpr std::size_t kMaxQueued = 4096;

  explicit PtyWriter(int fd) : fd_(fd) {}
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Writes all of the bytes (after any queued ones), waiting for room while
  // the program does not read. Fails with SurfaceError::Io, also when the
  // terminal hangs up (the program has exited) before all were written.
  SurfaceResult<void> write(std::span<const std::uint8_t> bytes);
  SurfaceResult<void> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The same, telling `progress` after each piece the terminal took how
  // many of `bytes` it took (the queued ones before them are not told):
  // what it was told adds up to what the program's terminal holds of them,
  // also when the write fails part way.
  using WriteProgress = std::function<void(std::size_t taken)>;
  SurfaceResult<void> write(std::string_view bytes, const WriteProgress& progress);
  // Never waits: when the lock is free, queues the bytes to go out whole and
  // before any later write, and writes what the terminal takes now. Returns
  // false, queuing nothing, when another write holds the lock.
  bool write_soon(std::string_view bytes);
  // Never waits: writes queued bytes the terminal takes now. Returns false
  // when the lock was busy.
  bool flush_soon();
  // True while queued bytes wait for room.
  bool has_queued() const { return queued_flag_.load(); }

 private:
  SurfaceResult<void> write_waiting(std::string_view bytes, const WriteProgress* progress = nullptr);
  void write_queued_now();

  std::mutex mu_;
  platform::UniqueFd fd_;
  std::string queued_;  // under mu_
  std::atomic<bool> queued_flag_{false};
};

// The program's output.
class PtyReader {
 public:
  explicit PtyReader(int fd) : fd_(fd) {}
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;

  // Reads up to buf.size() bytes, waiting until some arrive or, with a
  // timeout, until it passes (std::errc::timed_out). Returns 0 at the end of
  // output (the program and every process holding its terminal are gone), an
  // error with std::errc::interrupted when a signal interrupted the wait, or
  // another error.
  std::expected<std::size_t, std::error_code> read(
      std::span<std::uint8_t> buf, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  platform::UniqueFd fd_;
};

}  // namespace kyt::term
