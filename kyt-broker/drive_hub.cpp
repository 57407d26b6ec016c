/*
 * Holds at most one frame per owner and shell in memory, handed over once to whoever presents the
 * matching token. Writes park a frame, takes remove it and send it back, and clears drop it; a
 * take whose reply cannot be written puts the frame back. One mutex guards the slots, their byte
 * total and a running change number, which tells a late restore whether the slot was parked or
 * cleared in the meantime.
 */
#include "kyt-broker/drive_hub.h"

#include <fmt/format.h>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_hub_records.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

using proto::IpcResult;

std::expected<void, BrokerServerError> DriveHub::park(std::string_view owner, std::string_view shell_id,
                                                std::string token, std::string frame) {
  std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  // Recorded before the size checks, so even a refused park stops an older frame in delivery from
  // being restored.
  const std::uint64_t change = ++changes_;
  last_change_[key] = change;
  if (auto old = slots_.find(key); old != slots_.end()) {
    // The old frame's bytes are released first, so a replacement competes only with other shells.
    // With a total of 100 and 80 parked, 30 of them here, a new frame may have up to 50 bytes.
    parked_bytes_ -= old->second.frame.size();
    slots_.erase(old);
  }
  if (frame.size() > limits_.per_shell)
    return std::unexpected(fmt::format("drive frame of {} bytes refused: a shell holds at most {} bytes parked",
                                       frame.size(), limits_.per_shell));
  if (frame.size() > limits_.total - parked_bytes_)
    return std::unexpected(fmt::format(
        "drive frame of {} bytes refused: {} bytes are already parked for other shells (at most {} in all)",
        frame.size(), parked_bytes_, limits_.total));
  parked_bytes_ += frame.size();
  slots_.emplace(std::move(key), Parked{std::move(token), std::move(frame), change});
  return {};
}

std::optional<DriveHub::Taken> DriveHub::take(std::string_view owner, std::string_view shell_id,
                                              std::string_view token) {
  const std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  Parked parked = std::move(it->second);
  // The slot is emptied before the token is compared, so each take gets a single try at a parked
  // frame.
  slots_.erase(it);
  parked_bytes_ -= parked.frame.size();
  // A wrong token gives the same result as an empty slot, so the caller cannot tell the two apart.
  if (!hub_token_equal(parked.token, token)) return std::nullopt;
  return Taken{std::move(parked.token), std::move(parked.frame), parked.parked_as};
}

void DriveHub::clear(std::string_view owner, std::string_view shell_id) {
  std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(key); it != slots_.end()) {
    parked_bytes_ -= it->second.frame.size();
    slots_.erase(it);
  }
  // Counted even when the slot is empty, because its frame may be out for delivery and must not
  // come back after the clear.
  last_change_[std::move(key)] = ++changes_;
}

void DriveHub::restore(std::string_view owner, std::string_view shell_id, Taken taken) {
  std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  auto changed = last_change_.find(key);
  // A take does not change the number. A frame parked as change 5 returns if 5 is still the last
  // change for its key, but is dropped if a new park made it 6.
  if (changed != last_change_.end() && changed->second != taken.parked_as) return;
  if (slots_.contains(key)) return;
  parked_bytes_ += taken.frame.size();
  // The frame keeps its original change number, so it can be taken and restored again if the next
  // delivery fails too.
  slots_.emplace(std::move(key), Parked{std::move(taken.token), std::move(taken.frame), taken.parked_as});
}

bool DriveHub::parked(std::string_view owner, std::string_view shell_id) {
  const std::string key = hub_pair_key(owner, shell_id);
  std::lock_guard lock(mutex_);
  return slots_.contains(key);
}

namespace {

// A write gets no answer: a refused one ends the connection with the
// reason, so the writer sees its frame was not parked.
IpcResult<ConnNext> park_frame(platform::LocalStream& /*conn*/, DriveHub& hub, proto::DriveWriteReq req) {
  auto parked = hub.park(req.owner, req.shell_id, std::move(req.token), std::move(req.frame));
  if (!parked) return std::unexpected(proto::IpcError::invalid_data(std::move(parked.error().text)));
  return ConnNext::Read;
}

IpcResult<ConnNext> take_frame(platform::LocalStream& conn, DriveHub& hub, proto::DriveTakeReq req) {
  auto taken = hub.take(req.owner, req.shell_id, req.token);
  proto::DriveResult result;
  // Copied rather than moved, because the restore below needs the frame if the write fails.
  if (taken) result.frame = taken->frame;
  auto sent = proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::drive_result), result));
  // The frame never reached the shell: it waits for the next take.
  if (!sent && taken) hub.restore(req.owner, req.shell_id, std::move(*taken));
  return after(std::move(sent));
}

IpcResult<ConnNext> clear_frame(platform::LocalStream& /*conn*/, DriveHub& hub, proto::DriveClearReq req) {
  // Clearing an empty slot is no error, so teardown may send this whether or not a frame is
  // parked.
  hub.clear(req.owner, req.shell_id);
  return ConnNext::Read;
}

const ServerRoute<DriveHub> kDriveRoutes[] = {
    {proto::kind::drive_write, with_record<DriveHub, proto::DriveWriteReq, park_frame>},
    {proto::kind::drive_take, with_record<DriveHub, proto::DriveTakeReq, take_frame>},
    {proto::kind::drive_clear, with_record<DriveHub, proto::DriveClearReq, clear_frame>},
};

}  // namespace

IpcResult<void> serve_drive_conn(platform::LocalStream conn, std::shared_ptr<DriveHub> hub) {
  return serve_routes(conn, *hub, kDriveRoutes);
}

IpcResult<void> serve_drive_hub(const SocketAddr& addr, std::shared_ptr<DriveHub> hub) {
  return serve_hub(addr, std::move(hub), serve_drive_conn);
}

}  // namespace kyt::daemon
