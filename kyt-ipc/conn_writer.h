#pragma once
// The write half of one broker client connection. Every frame sent to the
// client — a reply from the connection thread or an event from a writer
// thread — is written while holding this writer's lock, so frames never
// interleave. The shared object's address identifies the connection: a
// controller or viewer remembers the writer it writes to.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_frame.h"

namespace kyt::daemon {

class ConnWriter {
 public:
  explicit ConnWriter(platform::LocalStream stream) : stream_(std::move(stream)) {}

  // Writes one frame under the lock. Returns false when the write failed
  // (the client went away); callers that only report drop the result.
  bool send(const proto::Envelope& envelope);

  // Writes one frame whose body is an envelope already encoded (the same
  // body can then go to many connections). Returns false when the write
  // failed.
  bool send_body(std::string_view body);

  // Writes one frame body only when the socket has room for all of it now
  // (Skipped otherwise): a caller that must not wait on a slow client.
  enum class Gated { Written, Skipped, Failed };
  Gated send_body_if_room(std::string_view body);


  // Takes the lock, then asks `still_wanted`: writes the frame only when it
  // answers true (Skipped otherwise). Failed when the write failed.
  Gated send_body_if(std::string_view body, const std::function<bool()>& still_wanted);

  // Shuts the stream down, so the client's reader sees the end and a
  // blocked write elsewhere fails.
  void shutdown();

 private:
  std::mutex mutex_;
  platform::LocalStream stream_;
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

// Writes `envelope` to `writer`; a write error is dropped (the connection's
// reader notices the broken connection on its next read).
void send_envelope(ConnWriter& writer, const proto::Envelope& envelope);

// Answers a failed operation: kind "error" with payload {"message": ...}.
void send_error_event(ConnWriter& writer, std::string_view message);

// The typed request reader of the broker's operations: reads `request`'s
// payload as Req and hands the record to `op`; when it does not read,
// answers the refusal "bad <kind> payload: ..." as an error event on
// `writer` instead.
template <class Req, class Op>
void with_request(ConnWriter& writer, const proto::Envelope& request, Op&& op) {
  auto record = proto::read_request<Req>(request);
  if (!record) return send_error_event(writer, record.error());
  std::forward<Op>(op)(*record);
}

}  // namespace kyt::daemon
