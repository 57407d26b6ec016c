#include "kyt-broker/drive_hub.h"

#include <chrono>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_hub_records.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

namespace {

using proto::Envelope;
using proto::IpcError;
using proto::IpcResult;

}  // namespace

void DriveHub::park(std::string_view owner, std::string_view shell_id, std::string token, std::string frame) {
  std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  const std::uint64_t change = ++changes_;
  last_change_[key] = change;
  slots_.insert_or_assign(std::move(key), Parked{std::move(token), std::move(frame), change});
}

std::optional<DriveHub::Taken> DriveHub::take(std::string_view owner, std::string_view shell_id,
                                              std::string_view token) {
  const std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  Parked parked = std::move(it->second);
  slots_.erase(it);
  if (!hub_token_equal(parked.token, token)) return std::nullopt;
  return Taken{std::move(parked.token), std::move(parked.frame), parked.parked_as};
}

void DriveHub::clear(std::string_view owner, std::string_view shell_id) {
  std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  slots_.erase(key);
  last_change_[std::move(key)] = ++changes_;
}

void DriveHub::restore(std::string_view owner, std::string_view shell_id, Taken taken) {
  std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  auto changed = last_change_.find(key);
  if (changed != last_change_.end() && changed->second != taken.parked_as) return;
  if (slots_.contains(key)) return;
  slots_.emplace(std::move(key), Parked{std::move(taken.token), std::move(taken.frame), taken.parked_as});
}

bool DriveHub::parked(std::string_view owner, std::string_view shell_id) {
  const std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  return slots_.contains(key);
}

IpcResult<void> serve_drive_conn(platform::LocalStream conn, std::shared_ptr<DriveHub> hub) {
  auto hello = proto::read_hello(conn, proto::Role::Brain, std::chrono::steady_clock::now() + proto::kHelloDeadline);
  if (!hello) return std::unexpected(std::move(hello.error()));
  conn.set_read_deadline(std::nullopt);
  for (;;) {
    auto request = proto::read_ipc_frame(conn);
    if (!request) return {};
    const std::string& kind = request->kind;
    if (kind == proto::kind::drive_write) {
      auto req = proto::read_payload<proto::DriveWriteReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      hub->park(req->owner, req->shell_id, std::move(req->token), std::move(req->frame));
    } else if (kind == proto::kind::drive_take) {
      auto req = proto::read_payload<proto::DriveTakeReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      auto taken = hub->take(req->owner, req->shell_id, req->token);
      proto::DriveResult result;
      if (taken) result.frame = taken->frame;
      auto sent = proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::drive_result), result));
      if (!sent) {
        // The frame never reached the shell: it waits for the next take.
        if (taken) hub->restore(req->owner, req->shell_id, std::move(*taken));
        return sent;
      }
    } else if (kind == proto::kind::drive_clear) {
      auto req = proto::read_payload<proto::DriveClearReq>(request->payload);
      if (!req) return std::unexpected(std::move(req.error()));
      hub->clear(req->owner, req->shell_id);
    }
  }
}

IpcResult<void> serve_drive_hub(const SocketAddr& addr, std::shared_ptr<DriveHub> hub) {
  return serve_hub_socket(addr, [hub](platform::LocalStream conn) { (void)serve_drive_conn(std::move(conn), hub); });
}

}  // namespace kyt::daemon
