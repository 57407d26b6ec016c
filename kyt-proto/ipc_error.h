#pragma once
// The error of the local IPC layer: what went wrong on a connection, by
// kind, with its display text.
#include <cstdint>
#include <expected>
#include <string>

#include "kyt-platform/platform_error.h"

namespace kyt::proto {

enum class IpcErrc : std::uint8_t {
  Io,                // any other failure of the stream
  NotFound,          // nobody serves the socket name
  PermissionDenied,  // the name is served by another listener, or another user
  InvalidInput,      // an unusable socket name
  UnexpectedEof,     // the stream ended before a whole frame
  InvalidData,       // a frame, envelope or payload that does not read
  TimedOut,          // a read deadline passed
};

struct IpcError {
  IpcErrc kind = IpcErrc::Io;
  std::string message;  // the display text
  int os_error = 0;     // errno behind the failure, 0 when none

  static IpcError invalid_data(std::string message) { return {IpcErrc::InvalidData, std::move(message), 0}; }
  static IpcError unexpected_eof() { return {IpcErrc::UnexpectedEof, "unexpected end of file", 0}; }
  // The IPC error for a failure of the socket layer, keeping its kind.
  static IpcError from_platform(const platform::PlatformError& e);

  const std::string& text() const { return message; }
};

template <class T>
using IpcResult = std::expected<T, IpcError>;

}  // namespace kyt::proto
