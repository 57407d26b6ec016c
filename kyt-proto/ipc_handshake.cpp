/*
 * Opens IPC connections from both sides. A client's connect goes through greet, which sends the
 * hello and hands the stream back at once, with no reply to wait for. A server calls read_hello,
 * which puts a deadline around check_hello. Failures come back as IpcError, with a refused version
 * or role worded by HandshakeError.
 */
#include "kyt-proto/ipc_handshake.h"

#include "kyt-codec/debug_escape.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::proto {

namespace {

IpcResult<platform::LocalStream> greet(platform::PlatformResult<platform::LocalStream> stream) {
  if (!stream) return std::unexpected(IpcError::from_platform(stream.error()));
  if (auto ok = send_hello(*stream, Role::Brain); !ok) {
    // A server that turned this connection away (at its connection limit)
    // wrote why before it closed: that reason is the answer, not the write
    // that met the closed socket.
    stream->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    // Waits 200 ms at most. A timeout, another kind of frame or a payload that does not read falls
    // through to the write error. The stream is dropped on all these paths, so the short deadline
    // never reaches a caller.
    if (auto frame = read_ipc_frame(*stream); frame && frame->kind == "error") {
      // Only the text is replaced; kind and errno stay those of the failed write, so callers that
      // test them see the real failure.
      if (auto event = read_payload<ErrorEvent>(frame->payload))
        return std::unexpected(IpcError{ok.error().kind, std::move(event->message), ok.error().os_error});
    }
    return std::unexpected(ok.error());
  }
  return std::move(*stream);
}

IpcResult<Hello> check_hello(platform::LocalStream& stream, Role expected) {
  auto envelope = read_ipc_frame(stream);
  if (!envelope) return std::unexpected(envelope.error());
  // Tested before the payload is decoded, so a wrong kind is reported even when its payload would
  // not read as a Hello.
  if (envelope->kind != "hello") {
    return std::unexpected(IpcError::invalid_data("expected hello frame, got kind " + debug_str(envelope->kind)));
  }
  auto hello = read_payload<Hello>(envelope->payload);
  if (!hello) return std::unexpected(hello.error());
  HandshakeError refusal;
  if (hello->protocol_version < kMinSupportedVersion) {
    refusal.kind = HandshakeError::Kind::IncompatibleVersion;
    refusal.peer = hello->protocol_version;
    refusal.min_supported = kMinSupportedVersion;
    return std::unexpected(IpcError::invalid_data(refusal.message()));
  }
  if (hello->role != expected) {
    refusal.kind = HandshakeError::Kind::UnexpectedRole;
    refusal.expected = expected;
    refusal.got = hello->role;
    return std::unexpected(IpcError::invalid_data(refusal.message()));
  }
  return hello;
}

}  // namespace

// The capitalised form is for messages only; on the wire the roles are lower case.
std::string_view role_display(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

std::string HandshakeError::message() const {
  if (kind == Kind::IncompatibleVersion) {
    return "peer protocol version " + std::to_string(peer) + " below minimum supported " +
           std::to_string(min_supported);
  }
  return "expected peer role " + std::string(role_display(expected)) + ", got " + std::string(role_display(got));
}

IpcResult<void> send_hello(platform::LocalStream& stream, Role role) {
  return write_ipc_frame(stream, record_envelope("hello", Hello{kHelloVersion, role}));
}

IpcResult<Hello> read_hello(platform::LocalStream& stream, Role expected, std::optional<platform::SteadyTime> deadline) {
  // With no deadline passed, the one already on the stream applies to the hello.
  const auto saved = stream.read_deadline();
  if (deadline) stream.set_read_deadline(deadline);
  auto result = check_hello(stream, expected);
  // Runs on failure as well, so later reads on the stream are not cut off by the hello's deadline.
  stream.set_read_deadline(saved);
  return result;
}

IpcResult<platform::LocalStream> connect_ipc(std::string_view name) {
  return greet(platform::connect_local_socket(name));
}

IpcResult<platform::LocalStream> connect_ipc_in(const std::filesystem::path& dir, std::string_view name) {
  return greet(platform::connect_local_socket_in(dir, name));
}

}  // namespace kyt::proto
