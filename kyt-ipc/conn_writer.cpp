/*
 * Serializes frames to one client by holding a mutex across each whole write. The gated variants
 * make their decision under that same lock, so no other frame can slip in between the check and
 * the write.
 */
#include "kyt-ipc/conn_writer.h"

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {

bool ConnWriter::send(const proto::Envelope& envelope) {
  std::lock_guard lock(mutex_);
  return proto::write_ipc_frame(stream_, envelope).has_value();
}

bool ConnWriter::send_body(std::string_view body) {
  std::lock_guard lock(mutex_);
  return proto::write_frame_body(stream_, body).has_value();
}

ConnWriter::Gated ConnWriter::send_body_if_room(std::string_view body) {
  std::lock_guard lock(mutex_);
  // The frame's 4-byte length comes first.
  if (!stream_.has_send_room(body.size() + 4)) return Gated::Skipped;
  return proto::write_frame_body(stream_, body).has_value() ? Gated::Written : Gated::Failed;
}

ConnWriter::Gated ConnWriter::send_body_if(std::string_view body, const std::function<bool()>& still_wanted) {
  std::lock_guard lock(mutex_);
  // Asked with the lock held, so the callback must not send through this writer.
  if (!still_wanted()) return Gated::Skipped;
  return proto::write_frame_body(stream_, body).has_value() ? Gated::Written : Gated::Failed;
}

// Takes no lock: a blocked write holds it, and waiting here would keep the shutdown from ever
// breaking that write.
void ConnWriter::shutdown() { stream_.shutdown(); }

void send_envelope(ConnWriter& writer, const proto::Envelope& envelope) { (void)writer.send(envelope); }

void send_error_event(ConnWriter& writer, std::string_view message) {
  send_envelope(writer, proto::record_envelope("error", proto::ErrorEvent{std::string(message)}));
}

}  // namespace kyt::daemon
