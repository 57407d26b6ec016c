#pragma once
// A TCP client connection to an IPv4 listener named "a.b.c.d:port", such as
// the message listeners of this machine's agents. The connection is an
// ordinary blocking stream (a LocalStream serves any connected stream
// socket; its peer() does not apply here).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "kyt-platform/local_socket.h"
#include "kyt-platform/platform_error.h"

namespace kyt::platform {

struct TcpConnection {
  LocalStream stream;
  std::uint16_t local_port = 0;   // 0 when the system did not say
  std::uint16_t remote_port = 0;
};

// Connects to `address` ("a.b.c.d:port", port 1 to 65535) within `timeout`.
// InvalidInput for any other text (nothing is tried), TimedOut when the
// connection is not made in time, else the socket's or the connection's OS
// error.
PlatformResult<TcpConnection> connect_tcp(std::string_view address, std::chrono::milliseconds timeout);

// Makes the close of `stream` reset the connection instead of finishing it:
// the peer finds it gone, together with anything it has not read yet.
void reset_on_close(const LocalStream& stream);

}  // namespace kyt::platform
