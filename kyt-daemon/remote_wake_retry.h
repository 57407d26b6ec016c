#pragma once
// One retry for a remote wake whose pipe to the target went away in the
// middle of the request.
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "kyt-daemon/unix_clock.h"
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

// Calls `send_remote_wake` with the current Unix time in milliseconds; when
// it fails with "no longer held", reads the time again and calls it once
// more. A second such failure becomes an I/O error with kWakeResetText;
// every other outcome of either attempt is returned unchanged.
template <class T>
std::expected<T, proto::IpcError> send_remote_wake_retrying(
    const std::function<std::expected<T, proto::IpcError>(std::uint64_t now_ms)>& send_remote_wake,
    const std::function<std::uint64_t()>& now_ms = unix_now_ms) {
  auto first = send_remote_wake(now_ms());
  if (first || !is_no_longer_held(first.error())) return first;
  auto second = send_remote_wake(now_ms());
  if (second || !is_no_longer_held(second.error())) return second;
  return std::unexpected(proto::IpcError{proto::IpcErrc::Io, std::string(kWakeResetText), 0});
}

}  // namespace kyt::daemon
