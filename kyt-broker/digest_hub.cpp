/*
 * Keeps a versioned turn list per endpoint id and streams its changes to followers over local
 * sockets. A request first recomputes the list through the hub, which compares it with the stored
 * one, raises the version on a difference and offers one serialised delta to each subscriber's
 * queue. Each subscribed connection runs its own loop that drains its queue into the socket, so a
 * slow reader delays neither the hub nor other followers. The hub's mutex is taken before a
 * queue's mutex and never the other way round.
 */
#include "kyt-broker/digest_hub.h"

#include <optional>

#include "kyt-ipc/hub_common.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_digest_hub.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::daemon {

namespace {

using proto::DigestReq;
using proto::DigestUpdate;
using proto::IpcResult;

std::string delta_body(const DigestUpdate& update) {
  return proto::record_envelope(std::string(proto::kind::digest_delta), update).serialize();
}

}  // namespace

bool DigestSubscriberQueue::offer(Push push) {
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || overflowed_) return false;
    const std::size_t size = push.frame_body ? push.frame_body->size() : 0;
    // Whichever bound is passed first cuts the queue off. With frames of 8 KiB, 256 pending ones
    // make only 2 MiB, so the 257th is refused by count long before the byte bound matters.
    if (pending_.size() >= kMaxPending || bytes_ + size > kMaxPendingBytes) {
      overflowed_ = true;
      // The backlog is dropped whole: each delta builds on the one before it, so sending only some
      // of them would corrupt the follower's list.
      pending_.clear();
      bytes_ = 0;
    } else {
      bytes_ += size;
      pending_.push_back(std::move(push));
      taken = true;
    }
  }
  // Notifies after an overflow too, because the waiting thread must wake up to learn that the
  // queue has ended.
  ready_.notify_one();
  return taken;
}

std::optional<DigestSubscriberQueue::Push> DigestSubscriberQueue::wait_next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return overflowed_ || sender_gone_ || !pending_.empty(); });
  // Overflow ends the queue at once, whereas a closed sender ends it only after the pending pushes
  // have been handed out.
  if (overflowed_ || pending_.empty()) return std::nullopt;
  Push next = std::move(pending_.front());
  pending_.pop_front();
  bytes_ -= next.frame_body ? next.frame_body->size() : 0;
  return next;
}

// Wakes nobody, so it suits the thread that does the waiting, once it has stopped calling
// wait_next.
void DigestSubscriberQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  pending_.clear();
  bytes_ = 0;
}

void DigestSubscriberQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_one();
}

std::size_t common_turn_prefix(const std::vector<proto::Turn>& a, const std::vector<proto::Turn>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

DigestHub::Versioned DigestHub::version_digest(std::string_view id, std::vector<proto::Turn> turns) {
  // Held through the comparison, the version bump and the offers, so that each queue receives
  // versions in rising order. This is affordable because an offer never waits for a socket.
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) it = slots_.emplace(std::string(id), Slot{}).first;
  Slot& slot = it->second;
  // A new slot holds no turns at version 0, so a first computation that comes out empty leaves the
  // version at 0.
  if (turns == slot.turns) return {slot.turns, slot.version};

  // Going from x, y, z to x, Y, z gives prefix 1 and the tail Y, z. Shrinking x, Y, z to x also
  // gives prefix 1, but with an empty tail, which tells the follower to cut its list there.
  const std::size_t prefix = common_turn_prefix(slot.turns, turns);
  ++slot.version;
  DigestUpdate update{slot.version, prefix,
                      std::vector<proto::Turn>(turns.begin() + static_cast<std::ptrdiff_t>(prefix), turns.end())};
  slot.turns = turns;
  // One serialised frame shared by every subscriber; a queue that no longer
  // takes pushes (its reader left, or it overflowed) is dropped here.
  const auto body = std::make_shared<const std::string>(delta_body(update));
  std::erase_if(slot.subscribers, [&](const std::shared_ptr<DigestSubscriberQueue>& q) {
    if (q->offer({update.version, body})) return false;
    q->close_sender();
    return true;
  });
  return {std::move(turns), slot.version};
}

DigestHub::Versioned DigestHub::recompute(std::string_view id, const proto::DigestOverride& over) {
  // The argument is evaluated before version_digest locks, so connections on different threads may
  // run compute_ at the same time.
  return version_digest(id, compute_(id, over));
}

DigestHub::Versioned DigestHub::subscribe(std::string_view id, std::shared_ptr<DigestSubscriberQueue> queue) {
  // Registering and reading the start state under one lock means a change lands either in the
  // returned turns or in the queue, never in neither or both.
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) it = slots_.emplace(std::string(id), Slot{}).first;
  it->second.subscribers.push_back(std::move(queue));
  return {it->second.turns, it->second.version};
}

std::size_t DigestHub::subscriber_count(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  return it == slots_.end() ? 0 : it->second.subscribers.size();
}

bool DigestHub::has_slot(std::string_view id) {
  std::lock_guard lock(mutex_);
  return slots_.find(id) != slots_.end();
}

namespace {

// Sends the subscription's pushes until the queue ends or a write fails.
IpcResult<void> serve_subscription(platform::LocalStream& conn, DigestHub& hub, const DigestReq& req) {
  auto queue = std::make_shared<DigestSubscriberQueue>();
  const DigestHub::Versioned start = hub.subscribe(req.id, queue);
  // The first update carries the whole list from position 0. A follower asking from version 5 gets
  // it when the hub holds 5, but gets nothing when the hub holds 4.
  if (start.version >= req.from_version) {
    const DigestUpdate first{start.version, 0, start.turns};
    if (auto sent = proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::digest_delta), first));
        !sent) {
      queue->close_receiver();
      return sent;
    }
  }
  while (auto push = queue->wait_next()) {
    // Matters only when the hub started behind the follower: asked from 5 while holding 4, it
    // drops the push of 5 and sends 6.
    if (push->version <= req.from_version) continue;
    if (!proto::write_frame_body(conn, *push->frame_body)) break;
  }
  // The hub still holds this queue, and its next offer fails and removes it from the slot.
  queue->close_receiver();
  return {};
}

// The digest of `req.id` computed afresh and stored; none when the id is
// not an endpoint id. The id becomes a perch path: one that is not an
// endpoint id reads nothing, runs nothing and makes no slot.
std::optional<DigestHub::Versioned> recompute_valid(DigestHub& hub, const DigestReq& req) {
  if (!proto::validate_endpoint_id(req.id)) return std::nullopt;
  return hub.recompute(req.id, req.over);
}

IpcResult<ConnNext> answer_snapshot(platform::LocalStream& conn, DigestHub& hub, DigestReq req) {
  DigestHub::Versioned now = recompute_valid(hub, req).value_or(DigestHub::Versioned{});
  proto::DigestResult result;
  result.version = now.version;
  // The digest is left out only at version 0 with no turns. A list that was emptied later has a
  // higher version and is sent as an empty digest.
  if (now.version != 0 || !now.turns.empty()) result.digest = proto::Digest{std::move(now.turns)};
  return after(proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::digest_result), result)));
}

IpcResult<ConnNext> reproject(platform::LocalStream& /*conn*/, DigestHub& hub, DigestReq req) {
  (void)recompute_valid(hub, req);
  return ConnNext::Read;
}

// The connection then only carries pushes, until it ends.
IpcResult<ConnNext> follow(platform::LocalStream& conn, DigestHub& hub, DigestReq req) {
  // Recomputing before subscribing puts this request's own change into the start state instead of
  // the queue.
  if (recompute_valid(hub, req)) return after(serve_subscription(conn, hub, req), ConnNext::End);
  // For an invalid id, a follower starting from 0 still gets one empty update at version 0 before
  // the end; one that claims a later version gets only the end.
  if (req.from_version != 0) return ConnNext::End;
  return after(proto::write_ipc_frame(
                   conn, proto::record_envelope(std::string(proto::kind::digest_delta), DigestUpdate{0, 0, {}})),
               ConnNext::End);
}

const ServerRoute<DigestHub> kDigestRoutes[] = {
    {proto::kind::digest_snapshot, with_record<DigestHub, DigestReq, answer_snapshot>},
    {proto::kind::digest_reproject, with_record<DigestHub, DigestReq, reproject>},
    {proto::kind::digest_subscribe, with_record<DigestHub, DigestReq, follow>},
};

}  // namespace

IpcResult<void> serve_digest_conn(platform::LocalStream conn, std::shared_ptr<DigestHub> hub) {
  return serve_routes(conn, *hub, kDigestRoutes);
}

IpcResult<void> serve_digest_hub(const SocketAddr& addr, std::shared_ptr<DigestHub> hub) {
  return serve_hub(addr, std::move(hub), serve_digest_conn);
}

}  // namespace kyt::daemon
