#pragma once
// One retry for a request to another node whose pipe to the target went
// away in the middle of the request.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

inline constexpr std::string_view kWakeResetText =
    "the connection to the target was reset during the request; try again";

// True when the error's text says a pipe's other end went away during a
// request ("no longer held").
inline bool is_no_longer_held(std::string_view error_text) {
  return error_text.find("no longer held") != std::string_view::npos;
}
inline bool is_no_longer_held(const proto::IpcError& error) { return is_no_longer_held(error.text()); }

// Runs `attempt` with `first`; when it fails with "no longer held", takes
// the next value from `next` (its failure is returned as an I/O error with
// its text) and runs `attempt` once more with it. A second such failure
// becomes an I/O error with kWakeResetText; every other outcome of either
// attempt is returned unchanged.
template <class T>
std::expected<T, proto::IpcError> retry_once_after_lost_pipe(
    std::uint64_t first, const std::function<std::expected<std::uint64_t, std::string>()>& next,
    const std::function<std::expected<T, proto::IpcError>(std::uint64_t value)>& attempt) {
  auto first_result = attempt(first);
  if (first_result || !is_no_longer_held(first_result.error())) return first_result;
  auto value = next();
  if (!value) return std::unexpected(proto::IpcError{proto::IpcErrc::Io, std::move(value.error()), 0});
  auto second = attempt(*value);
  if (second || !is_no_longer_held(second.error())) return second;
  return std::unexpected(proto::IpcError{proto::IpcErrc::Io, std::string(kWakeResetText), 0});
}

// retry_once_after_lost_pipe with the current Unix time in milliseconds,
// read again for the second attempt.
template <class T>
std::expected<T, proto::IpcError> send_remote_wake_retrying(
    const std::function<std::expected<T, proto::IpcError>(std::uint64_t now_ms)>& send_remote_wake,
    const std::function<std::uint64_t()>& now_ms = unix_now_ms) {
  const std::function<std::expected<std::uint64_t, std::string>()> again = [&]() { return now_ms(); };
  return retry_once_after_lost_pipe<T>(now_ms(), again, send_remote_wake);
}

}  // namespace kyt::daemon
