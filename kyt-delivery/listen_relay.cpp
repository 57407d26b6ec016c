#include "kyt-delivery/listen_relay.h"

#include "kyt-delivery/agent_registration.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/spool.h"

namespace kyt::daemon {

std::size_t relay_spool_backlog(ListenHandle& h, const RelayShow& show, bool* others_claim) {
  // Claimed in the id's turn, and nothing once a stop took the listener.
  std::optional<store::StoreResult<std::vector<store::TakenRow>>> rows;
  {
    auto turn = store::take_endpoint_turn(h.id);
    if (listener_was_stopped(h.id, h.perch, h.listener.registry_dir())) return 0;
    rows.emplace(store::Spool::claim_pending(h.perch, h.listener.unsettled_refs(), others_claim));
  }
  if (!*rows) return 0;
  std::size_t shown = 0;
  show_claimed_rows(h.perch, **rows, store::TakeLeg::RelayBacklog, [&](const store::TakenRow& row) {
    if (!show(row.from_id, row.body)) return false;
    ++shown;
    return true;
  });
  return shown;
}

ListenRelay::ListenRelay(ListenHandle& h, RelayShow show)
    : h_(h), show_(std::move(show)), wake_(h.perch, kApiListenPoll) {}

bool ListenRelay::round() {
  using Clock = SpoolWake::Clock;
  const auto stopped = [&] { return listener_was_stopped(h_.id, h_.perch, h_.listener.registry_dir()); };
  // The spool comes before the wait: the wait has no limit while the spool
  // is watched, so a backlog left for after it would wait for the next
  // write or frame.
  if (const auto now = Clock::now(); wake_.due(now)) {
    if (stopped()) return false;
    bool others_claim = false;
    relay_spool_backlog(h_, show_, &others_claim);
    if (others_claim) wake_.look_again_later(now);
  }
  // A frame is taken in the id's turn while listening (see set_take_gate):
  // one taken before a stop is shown, since its sender may be told so.
  if (auto frame = h_.listener.accept_frame_or_wake(wake_.fd(), wake_.timeout(Clock::now()))) {
    if (show_(frame->message().from, frame->message().body)) frame->acknowledge();
  }
  if (h_.listener.stopped_seen()) return false;
  settle_abandoned_frames(h_.listener, h_.perch);
  return true;
}

}  // namespace kyt::daemon
