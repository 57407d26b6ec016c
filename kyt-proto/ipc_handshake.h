#pragma once
// The handshake that opens every local IPC connection: the client's first
// frame is an envelope of kind "hello" carrying a Hello {protocol_version,
// role}. The server checks it and goes on to read requests, or drops the
// connection without writing anything. Nothing is written back on success
// either.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_error.h"

namespace kyt::proto {

enum class Role : std::uint8_t { Broker, Brain };

inline auto json_schema(json::For<Role>) {
  return json::enumeration<Role>({{Role::Broker, "broker"}, {Role::Brain, "brain"}});
}

// "Broker" or "Brain".
std::string_view role_display(Role role);

struct Hello {
  std::uint32_t protocol_version = 1;
  Role role = Role::Brain;
};

inline auto json_schema(json::For<Hello>) {
  return json::record("Hello", json::req("protocol_version", &Hello::protocol_version),
                      json::req("role", &Hello::role));
}

inline constexpr std::uint32_t kHelloVersion = 1;
inline constexpr std::uint32_t kMinSupportedVersion = 1;

// How long a server waits for a new connection's hello before it drops the
// connection, so that an idle client cannot hold a serving thread.
inline constexpr std::chrono::seconds kHelloDeadline{10};

// Why a well-formed hello is refused.
struct HandshakeError {
  enum class Kind : std::uint8_t { IncompatibleVersion, UnexpectedRole };
  Kind kind = Kind::IncompatibleVersion;
  std::uint32_t peer = 0;           // IncompatibleVersion: the version sent
  std::uint32_t min_supported = 1;  // IncompatibleVersion
  Role expected = Role::Brain;      // UnexpectedRole
  Role got = Role::Broker;          // UnexpectedRole

  // "peer protocol version 0 below minimum supported 1" or
  // "expected peer role Brain, got Broker".
  std::string message() const;
};

// Writes the hello frame {protocol_version 1, role}. Returns the frame
// writer's error unchanged.
IpcResult<void> send_hello(platform::LocalStream& stream, Role role);

// Reads and checks a connection's first frame. Every failure is InvalidData
// (or the frame reader's own error): "expected hello frame, got kind \"x\"",
// the Hello's decode error, or a HandshakeError's text; the version test
// comes before the role test and any version from 1 up is accepted. With a
// deadline, a hello that has not arrived by then is TimedOut. The stream's
// own deadline is restored afterwards.
IpcResult<Hello> read_hello(platform::LocalStream& stream, Role expected,
                            std::optional<platform::SteadyTime> deadline = std::nullopt);

// Connects to the local socket `name` and sends the hello with the role
// brain, as every client does. The connect error or the write error.
IpcResult<platform::LocalStream> connect_ipc(std::string_view name);
// The same in a given runtime folder.
IpcResult<platform::LocalStream> connect_ipc_in(const std::filesystem::path& dir, std::string_view name);

}  // namespace kyt::proto
