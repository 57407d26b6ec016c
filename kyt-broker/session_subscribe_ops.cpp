// The "subscribe" and "unsubscribe" operations: who may watch a session and
// who controls it.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "kyt-broker/broker_ops.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_session_records.h"

namespace kyt::daemon {
namespace {

using proto::AttachIntent;

// The displaced connections a session remembers at most (the oldest go).
constexpr std::size_t kDisplacedRemembered = 16;

void remember_displaced(SessionState& state, const ConnWriterPtr& writer) {
  std::erase_if(state.displaced, [](const std::weak_ptr<ConnWriter>& w) { return w.expired(); });
  if (state.displaced.size() >= kDisplacedRemembered) state.displaced.erase(state.displaced.begin());
  state.displaced.push_back(writer);
}

bool was_displaced(const SessionState& state, const ConnWriterPtr& writer) {
  return std::ranges::any_of(state.displaced, [&](const std::weak_ptr<ConnWriter>& w) { return w.lock() == writer; });
}

// The outcome of the attach; none when the system refused the thread that
// would write to the subscriber.
std::optional<proto::SubscribeOutcome> choose_and_attach(SessionState& state, const ConnWriterPtr& writer,
                                                         const proto::SubscribeReq& req) {
  const auto& rb = req.by;
  const auto viewer = [&]() -> std::optional<proto::SubscribeOutcome> {
    if (!add_viewer(state, writer, req.from_seq)) return std::nullopt;
    set_perch_viewer_count(state);
    return proto::SubscribeViewer{};
  };
  if (req.intent == AttachIntent::Viewer) {
    if (state.viewers.size() >= kViewerCap) return proto::SubscribeBusyControlled{"viewer cap reached"};
    return viewer();
  }
  const auto now = std::chrono::steady_clock::now();
  evict_stalled_controller(state, now, PerchMarks::Write);
  // The controller being replaced hears who took over, so its client ends
  // instead of typing on into a session it no longer controls.
  const auto tell_displaced = [&] {
    auto displaced = std::make_shared<const std::string>(
        proto::record_envelope("displaced", proto::DisplacedEvent{state.session_id, *rb}).serialize());
    (void)state.controller->sender.try_send(Outgoing{std::move(displaced), std::nullopt});
    remember_displaced(state, state.controller->writer);
  };
  if (!state.controller || !state.controller->by || rb == state.controller->by) {
    // A connection displaced from control does not take it back from the
    // one that replaced it: the attach it served has ended.
    if (state.controller && state.controller->writer != writer && was_displaced(state, writer))
      return proto::SubscribeBusyControlled{state.controller->by.value_or("another attach")};
    // The same requester on another connection (another terminal of the
    // same node) replaces the one that controlled.
    if (state.controller && state.controller->by && state.controller->writer != writer) tell_displaced();
    if (!install_controller(state, writer, rb, req.from_seq, now)) return std::nullopt;
    return proto::SubscribeController{};
  }
  // A nameless request does not displace a named controller; it watches,
  // and the viewer cap does not apply on this path.
  if (!rb) return viewer();
  if (req.intent == AttachIntent::Take) {
    tell_displaced();
    if (!install_controller(state, writer, rb, req.from_seq, now)) return std::nullopt;
    return proto::SubscribeTookControl{};
  }
  return proto::SubscribeBusyControlled{*state.controller->by};
}

// The replay of the subscription `result` just made: the controller's, or
// the newest viewer's; none when nothing was attached.
std::shared_future<void> replay_of(const SessionState& state, const SubscribeResult& result) {
  const auto* outcome = std::get_if<std::optional<proto::SubscribeOutcome>>(&result);
  if (!outcome || !*outcome || std::holds_alternative<proto::SubscribeBusyControlled>(**outcome)) return {};
  if (std::holds_alternative<proto::SubscribeViewer>(**outcome))
    return state.viewers.empty() ? std::shared_future<void>{} : state.viewers.rbegin()->second.replayed;
  return state.controller ? state.controller->replayed : std::shared_future<void>{};
}

}  // namespace

std::shared_ptr<HostedSession> find_session(BrokerState& state, std::uint64_t id) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->slots.find(id);
  return it == state.sessions->slots.end() ? nullptr : it->second.session;
}

void answer_no_such_session(BrokerConn& conn, std::uint64_t id) {
  send_error_event(*conn.writer, fmt::format("no such session {}", id));
}

SubscribeResult subscribe_to(SessionState& state, const ConnWriterPtr& writer, const proto::SubscribeReq& req) {
  if (state.ended) return SubscribeEnded{};
  return choose_and_attach(state, writer, req);
}

void op_subscribe(BrokerState& state, BrokerConn& conn, const proto::SubscribeReq& req) {
  auto session = find_session(state, req.session_id);
  if (!session) return answer_no_such_session(conn, req.session_id);
  SubscribeResult result;
  std::shared_future<void> replayed;
  {
    auto locked = lock_output_ring(*session);
    result = subscribe_to(*locked, conn.writer, req);
    replayed = replay_of(*locked, result);
  }
  if (std::holds_alternative<SubscribeEnded>(result)) return answer_no_such_session(conn, req.session_id);
  auto& outcome = std::get<std::optional<proto::SubscribeOutcome>>(result);
  if (!outcome) {
    return send_error_event(
        *conn.writer, fmt::format("session {}: no thread could be started to write to this subscriber", req.session_id));
  }
  // The replay goes before the reply: a client that acts on the reply (ends
  // its attach once its input went in) has the screen it joined by then.
  if (replayed.valid()) replayed.wait();
  send_envelope(*conn.writer,
                proto::record_envelope("subscribed", proto::SubscribedReply{req.session_id, std::move(*outcome)}));
  conn.sessions.push_back(req.session_id);
}

void op_unsubscribe(BrokerState& state, BrokerConn& conn, const proto::UnsubscribeReq& req) {
  auto session = find_session(state, req.session_id);
  if (!session) return;
  auto locked = lock_output_ring(*session);
  release_writer_subscriptions(*locked, conn.writer.get());
}

}  // namespace kyt::daemon
