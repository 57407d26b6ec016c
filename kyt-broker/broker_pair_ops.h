#pragma once
// The broker's pairing operations: "pair-meet" finds seed holders through
// the rendezvous and remembers every one that answered for five minutes in
// the meet table; "pair-code-submit" runs the ceremony with the code the
// person typed against each of them in turn (and may be repeated after a
// wrong code); "pair-join" runs the
// whole join in one step. Outcomes of the rendezvous and the ceremony are
// replies ("met-member", "pair-joined"); only bad payloads and a missing
// network host are errors.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kyt-broker/pairing_service.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_pairing_records.h"
#include "kyt-proto/ipc_peer_addr.h"

namespace kyt::daemon {

struct NetOpContext;

// How long found members wait for their code.
inline constexpr std::chrono::seconds kMeetLifetime{300};

// One entry of the meet table.
struct MeetSession {
  std::string subnet;
  // Every machine that answered the rendezvous, in the order they answered.
  std::vector<proto::PeerAddr> members;
  std::chrono::steady_clock::time_point expiry;
};

// The broker's meet table: meet session id to the members found, under its
// own lock, which is held only for one lookup, sweep, insert or removal.
class MeetTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A table reading `clock` (the monotonic clock by default).
  explicit MeetTable(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // Removes every entry whose expiry is now or past, then inserts `id` with
  // an expiry kMeetLifetime from now.
  void insert(std::uint64_t id, std::string subnet, std::vector<proto::PeerAddr> members);
  // A copy of the entry of `id`, left in place; nullopt when there is none.
  // An entry whose expiry has come is removed and reported as missing.
  std::optional<MeetSession> lookup(std::uint64_t id);
  // Removes the entry of `id`, if any.
  void remove(std::uint64_t id);
  // The number of entries, expired ones included.
  std::size_t size();

 private:
  std::mutex mutex_;
  Clock clock_;
  std::unordered_map<std::uint64_t, MeetSession> entries_;
};

// "pair-joined" with {ok false, class, retry_after_secs, detail} for `failure`.
proto::Envelope pair_join_failure_reply(const PairJoinClass& failure);
// "pair-joined" with {ok true, detail = `text`}.
proto::Envelope pair_join_success_reply(std::string text);

// The three pairing operations; each answers on ctx.writer.
void pair_meet_op(NetOpContext& ctx, const proto::PairMeetReq& req);
void pair_code_submit_op(NetOpContext& ctx, const proto::PairCodeSubmit& req);
void pair_join_op(NetOpContext& ctx, const proto::PairJoinReq& req);

}  // namespace kyt::daemon
