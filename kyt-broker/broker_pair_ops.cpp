/*
 * Turns each pairing request into a call on the pairing service and a reply on the connection's
 * writer. A two-step join begins in pair_meet_op, which files the members found under a fresh
 * session id in the meet table and answers that id; pair_code_submit_op looks the id up and keeps
 * the entry only after a wrong code. pair_join_op does the same ceremony without touching the
 * table. Lookups hand back copies, so the table's lock is not held while a ceremony runs.
 */
#include "kyt-broker/broker_pair_ops.h"

#include "kyt-broker/broker_net_ops.h"
#include "kyt-nethost/net_host.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_pairing_records.h"
#include "kyt-proto/node_key.h"

namespace kyt::daemon {

namespace {

// Also the answer for an id that was never issued or is already used up, since a lookup returns
// the same nullopt for all of these.
constexpr std::string_view kMeetExpired =
    "the meet expired (the 5-minute wait-for-code window lapsed) — re-run `kyt subnet join`";

// The network host and the pairing service, or null after answering the
// "net disabled" error.
NetHost* pairing_host(NetOpContext& ctx) {
  if (!ctx.host || !ctx.pairing) {
    send_error_event(*ctx.writer, kNetDisabledLong);
    return nullptr;
  }
  return ctx.host.get();
}

}  // namespace

// The sweep here is what clears meets nobody ever submits a code for. One clock reading serves
// both the sweep and the new expiry.
void MeetTable::insert(std::uint64_t id, std::string subnet, std::vector<proto::PeerAddr> members) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expiry <= now; });
  entries_.insert_or_assign(id, MeetSession{std::move(subnet), std::move(members), now + kMeetLifetime});
}

std::optional<MeetSession> MeetTable::lookup(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // The expiry instant itself counts as expired: an entry made at second 0 is found at 299 and
  // erased at 300.
  if (clock_() >= it->second.expiry) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void MeetTable::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t MeetTable::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

proto::Envelope pair_join_failure_reply(const PairJoinClass& failure) {
  proto::PairJoinReply out{false, std::string(failure.keyword()), std::nullopt, failure.describe()};
  // The wait may itself be empty, and then the reply carries no retry_after_secs.
  if (failure.kind == PairJoinClass::Kind::RateLimited) out.retry_after_secs = failure.retry_after_secs;
  return proto::record_envelope("pair-joined", out);
}

proto::Envelope pair_join_success_reply(std::string text) {
  return proto::record_envelope("pair-joined", proto::PairJoinReply{true, std::nullopt, std::nullopt, std::move(text)});
}

void pair_meet_op(NetOpContext& ctx, const proto::PairMeetReq& req) {
  NetHost* host = pairing_host(ctx);
  if (!host) return;
  auto members = ctx.pairing->join_pair_meet(*host, req.subnet, req.verbose);
  if (!members) return ctx.reply(pair_join_failure_reply(members.error()));
  if (members->empty()) {
    return ctx.reply(pair_join_failure_reply(PairJoinClass::no_seed_holder("no member answered")));
  }
  // The person is shown the first machine that answered; the code is tried
  // with every one of them.
  auto key = proto::verifying_key_from_bytes(members->front().id.bytes);
  // An id that is no valid key gives an empty text and the meet goes on. This must run before the
  // members are moved into the table.
  std::string member_hex = key ? proto::key_to_hex(key->bytes()) : std::string();
  // Taken only once a member was found, so a failed meet uses up no id.
  const std::uint64_t session_id = ctx.next_session_id.fetch_add(1);
  ctx.meets.insert(session_id, req.subnet, std::move(*members));
  ctx.reply(proto::record_envelope("met-member", proto::MetMember{session_id, std::move(member_hex)}));
}

void pair_code_submit_op(NetOpContext& ctx, const proto::PairCodeSubmit& req) {
  auto meet = ctx.meets.lookup(req.session_id);
  if (!meet) return ctx.reply(pair_join_failure_reply(PairJoinClass::other(std::string(kMeetExpired))));
  NetHost* host = pairing_host(ctx);
  if (!host) return;
  auto joined = ctx.pairing->join_pair_ceremony(*host, meet->subnet, req.code, meet->members);
  if (joined) {
    ctx.meets.remove(req.session_id);
    return ctx.reply(pair_join_success_reply(std::move(*joined)));
  }
  // A wrong code keeps the meet so the person can type the code again.
  if (joined.error().kind != PairJoinClass::Kind::WrongCode) ctx.meets.remove(req.session_id);
  ctx.reply(pair_join_failure_reply(joined.error()));
}

void pair_join_op(NetOpContext& ctx, const proto::PairJoinReq& req) {
  NetHost* host = pairing_host(ctx);
  if (!host) return;
  std::vector<proto::PeerAddr> responders;
  // An absent address and a JSON null mean the same: the ceremony gets an empty list.
  if (req.responder_addr && !req.responder_addr->is_null()) {
    auto addr = proto::PeerAddr::from_value(*req.responder_addr);
    if (!addr) return send_error_event(*ctx.writer, "bad pair-join responder_addr: " + addr.error().message);
    responders.push_back(std::move(*addr));
  }
  auto joined = ctx.pairing->join_pair_ceremony(*host, req.subnet, req.code, responders);
  if (!joined) return ctx.reply(pair_join_failure_reply(joined.error()));
  ctx.reply(pair_join_success_reply(std::move(*joined)));
}

}  // namespace kyt::daemon
