/*
 * Keeps this node's peers connected and runs the due tasks' exchanges with them. run_peer_pump
 * opens one broker connection for requests and one for presence events, then calls PeerPump::turn
 * until it is told to stop or a turn fails. A cycle reads the stores afresh, pumps the peers found
 * in connected_, dials the others, and reads presence events until its deadline, pumping each peer
 * whose connection comes up. connected_, backoff_ and failed_in_a_row_ carry the results into
 * later turns.
 */
#include "kyt-brain/peer_pump.h"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/peer_addr_store.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/pump_heartbeat.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-store/atomic_file.h"

namespace kyt::brain {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBackoff = 5s;
constexpr auto kMaxBackoff = 300s;
constexpr auto kIdleSleep = 200ms;
// The presence wait of a cycle: the dial bound (10 s) and a margin after it.
// The status commands allow for it when they judge the heartbeat's age.
constexpr auto kPresenceWait = daemon::kPumpPresenceWait;
// 300 attempts with a 10 ms pause after each failed one make up to 3 s of sleeping; the time spent
// inside the attempts comes on top.
constexpr int kConnectAttempts = 300;
constexpr auto kConnectRetry = 10ms;
constexpr auto kReplyBound = 30s;

// peers: node -> the subnets it shares with this node, in subnet.json order.
using PeerSet = std::map<std::string, std::vector<std::string>, std::less<>>;

// The map is keyed by node id, so peers are visited in id order, and a node met in two subnets
// gets one entry holding both names.
PeerSet build_peers(const PumpView& view, const store::AttachmentStore& attachment, std::string_view own) {
  PeerSet peers;
  for (const store::SubnetRecord& subnet : view.subnets) {
    if (attachment.is_detached(subnet.name)) continue;
    for (const store::RosterEntry& member : view.sync.roster.members) {
      if (member.subnet != subnet.name || member.pubkey_hex == own) continue;
      if (view.sync.roster.is_tombstoned(subnet.name, member.pubkey_hex)) continue;
      // The entry is created after the checks above, so a node without a valid membership has no
      // key and is not dialed. Comparing with back() is enough because the subnets are the outer
      // loop: a repeat within one subnet finds its name last.
      std::vector<std::string>& shared = peers[member.pubkey_hex];
      // A member listed twice in one subnet shares it once.
      if (shared.empty() || shared.back() != subnet.name) shared.push_back(subnet.name);
    }
  }
  return peers;
}

}  // namespace

PumpInstant PumpClock::now_or_real() const { return now ? now() : std::chrono::steady_clock::now(); }

void PumpClock::sleep_or_real(std::chrono::milliseconds d) const {
  if (sleep)
    sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// Wall time is for the heartbeat file; periods and back-offs use the steady clock, which does not
// jump when the system time is set.
std::uint64_t PumpClock::unix_or_real() const { return unix_ms ? unix_ms() : daemon::unix_now_ms(); }

// Asks with an empty address store, so no stored address can be found and the id alone has to do.
std::optional<json::Value> bare_peer_addr(std::string_view node) {
  return store::dial_address_for_node(node, store::PeerAddrStore{});
}

// The entry outlives its wait, so a late failure still doubles it: 5 s, 10 s and on to 160 s, then
// 320 s cut to 300 s. Only clear() makes the next failure start at 5 s again.
void DialBackoff::raise(const std::string& node, PumpInstant at) {
  auto it = entries_.find(node);
  std::chrono::milliseconds next = kFirstBackoff;
  if (it != entries_.end()) next = std::min<std::chrono::milliseconds>(it->second.backoff * 2, kMaxBackoff);
  entries_.insert_or_assign(node, Entry{at + next, next});
}

// The end is exclusive: a node raised at t with 5 s may be dialed at exactly t + 5 s.
bool DialBackoff::waiting(const std::string& node, PumpInstant now) const {
  auto it = entries_.find(node);
  return it != entries_.end() && now < it->second.next_dial;
}

std::optional<std::chrono::milliseconds> DialBackoff::current(const std::string& node) const {
  auto it = entries_.find(node);
  if (it == entries_.end()) return std::nullopt;
  return it->second.backoff;
}

// Members are initialized in the order the class declares them: ops_ reads its path from setup_
// after the move, and last_end_ takes its size from tasks_. Its empty entries make each task due
// on the first turn.
PeerPump::PeerPump(PumpLink& link, std::vector<std::unique_ptr<PumpTask>> tasks, PumpSetup setup)
    : link_(link),
      tasks_(std::move(tasks)),
      setup_(std::move(setup)),
      ops_(store::EpochCounter::load(setup_.paths.pump_ops)),
      last_end_(tasks_.size()) {}

void PeerPump::emit(std::string_view line) const {
  if (setup_.emit)
    setup_.emit(line);
  else
    daemon::write_stderr_line(line);
}

void PeerPump::heartbeat(PumpInstant now) {
  if (last_heartbeat_ && now - *last_heartbeat_ < daemon::kPumpHeartbeatEvery) return;
  const fs::path& file = setup_.paths.heartbeat;
  (void)store::create_dir_all(file.parent_path());
  (void)platform::replace_file(file, std::to_string(setup_.clock.unix_or_real()));
  // Set whether or not the write worked, as its result is dropped: a failed write is tried again
  // only after the full interval.
  last_heartbeat_ = now;
}

// The due flags are fixed at the start and hold for the whole cycle, so a peer that connects
// during the wait gets the same tasks as one connected before. One peer's ordinary failure is
// logged and the turn still succeeds.
PumpResult PeerPump::turn() {
  const PumpInstant now = setup_.clock.now_or_real();
  heartbeat(now);

  std::vector<bool> due(tasks_.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    // Every nudge is consumed at once, even for a task due anyway.
    const bool nudged = tasks_[i]->take_nudge();
    // An empty end time means the task has not been through a cycle yet. The period counts from
    // the end of the last cycle, so a slow cycle does not make its tasks due again at once.
    due[i] = !last_end_[i] || nudged || now - *last_end_[i] >= tasks_[i]->period();
    any = any || due[i];
  }
  if (!any) {
    // Events are taken before the sleep, so a stop already reported is passed on now; one that
    // arrives during the sleep waits for the next turn.
    if (auto taken = take_waiting_presence(); !taken) return taken;
    setup_.clock.sleep_or_real(kIdleSleep);
    return {};
  }

  const fs::path identity = setup_.paths.subnet_json.parent_path();
  PumpView view;
  view.subnets = store::SubnetStore::load_from(setup_.paths.subnet_json).subnets;
  const store::AttachmentStore attachment = store::AttachmentStore::load_from(identity / "attachment.json");
  const store::RosterStore roster = store::RosterStore::load_from(identity / "roster.json");
  view.sync = SyncVisibility::of(view.subnets, roster, store::VisibilityStore::load_from(setup_.paths.visibility_json));
  // A seed rotated or adopted, or a node removed or re-admitted, since the
  // connections in use were proved: each peer is dialed anew, and the
  // membership exchange of the new connection carries the change to it.
  std::string mark;
  for (const store::SubnetRecord& s : view.subnets)
    mark += s.name + ' ' + std::to_string(s.epoch) + ' ' + s.seed_hex + '\n';
  for (const store::Tombstone& t : roster.tombstones) mark += t.subnet + ' ' + t.pubkey_hex + '\n';
  // The first cycle has no mark to compare with and only stores one. Later, emptying the table
  // makes the loop below dial the peers in this same cycle, except those still in back-off. The
  // text also depends on order, so the same subnets listed differently count as a change.
  if (trust_mark_ && *trust_mark_ != mark) connected_.clear();
  trust_mark_ = std::move(mark);

  // Only the first task is ticked, so its place in the list matters. The view was loaded before
  // this, so a store changed by the tick is read in the next cycle.
  if (!tasks_.empty() && due[0]) tasks_[0]->tick();

  const PeerSet peers = build_peers(view, attachment, setup_.own_node);
  // Back-offs raised in this cycle all count from this one instant, not from the failure. If a
  // first failure is reported 3 s later, the node may be dialed again 2 s after that.
  cycle_at_ = setup_.clock.now_or_real();
  std::set<std::string, std::less<>> pending;
  // Loaded at the first peer that needs an address, so a cycle whose peers are all connected or
  // backing off does not read the file.
  std::optional<store::PeerAddrStore> addrs;
  const auto& fallback = setup_.fallback_addr ? setup_.fallback_addr : bare_peer_addr;

  for (const auto& [node, subnets] : peers) {
    if (auto conn = connected_.find(node); conn != connected_.end()) {
      // The connection number is passed by value, because a failed exchange erases this very
      // entry. The peer is then not dialed until a later cycle.
      if (auto pumped = pump_peer(node, subnets, conn->second, due, view); !pumped) return pumped;
      continue;
    }
    if (backoff_.waiting(node, cycle_at_)) continue;
    if (!addrs) addrs = store::PeerAddrStore::load_from(setup_.paths.peer_addrs);
    std::optional<json::Value> addr;
    if (auto stored = addrs->addrs.find(node); stored != addrs->addrs.end())
      addr = stored->second;
    else
      addr = fallback(node);
    // No address is not a failure: the node gets no back-off and is looked up again in the next
    // cycle.
    if (!addr) continue;
    auto submitted = link_.dial_submit(*addr);
    if (!submitted) {
      // A time-out ends the run, while another refusal costs this node alone a back-off.
      if (submitted.error().kind == proto::IpcErrc::TimedOut) return std::unexpected(pump_error(submitted.error()));
      emit(fmt::format("PUMP_PEER_FAIL:{}:{}", node, submitted.error().message));
      backoff_.raise(node, cycle_at_);
      continue;
    }
    pending.insert(node);
  }

  // Counted from the start of the cycle, so long exchanges use up part of the wait. Once no dial
  // is pending, each read gets the present moment as its bound: events already waiting are still
  // taken, and the first TimedOut ends the loop.
  const PumpInstant deadline = cycle_at_ + kPresenceWait;
  for (;;) {
    const PumpInstant wait_until = pending.empty() ? setup_.clock.now_or_real() : deadline;
    auto frame = link_.next_presence(wait_until);
    if (!frame) {
      if (frame.error().kind == proto::IpcErrc::TimedOut) break;
      return std::unexpected(pump_error(frame.error()));
    }
    if (!*frame) continue;
    const proto::NetPresenceEvent& event = **frame;
    if (event.kind == "connected") {
      // The latest connection wins: a second one to the same node replaces the number, and later
      // exchanges use it.
      connected_.insert_or_assign(event.remote_id_hex, event.conn_id);
      backoff_.clear(event.remote_id_hex);
      pending.erase(event.remote_id_hex);
      if (!event.remote_addr.is_null())
        (void)store::PeerAddrStore::record(setup_.paths.peer_addrs, event.remote_id_hex, event.remote_addr);
      // A node outside this cycle's peers stays in the table without an exchange. A peer pumped
      // earlier in the cycle is pumped again when another connection to it comes up.
      if (auto peer = peers.find(event.remote_id_hex); peer != peers.end()) {
        if (auto pumped = pump_peer(peer->first, peer->second, event.conn_id, due, view); !pumped) return pumped;
      }
    } else {
      // A disconnected event does not settle a pending dial, since it may belong to an older
      // connection.
      if (event.kind == "dial-failed") pending.erase(event.remote_id_hex);
      (void)on_ended(event);
    }
  }

  // Reached only when no error ended the cycle. A due task counts as run even if no peer was
  // connected or an exchange failed.
  const PumpInstant end = setup_.clock.now_or_real();
  for (std::size_t i = 0; i < tasks_.size(); ++i)
    if (due[i]) last_end_[i] = end;
  return {};
}

bool PeerPump::on_ended(const proto::NetPresenceEvent& event) {
  if (event.kind == "disconnected") {
    // Matched by connection number, not by node, so the end of a replaced connection leaves the
    // newer one in place. This must come before the check below, or the ended connection would
    // itself count as one that is left.
    std::erase_if(connected_, [&](const auto& entry) { return entry.second == event.conn_id; });
    // Down: its daemon said it stopped, or its process is gone (its host
    // said nothing listens on its port, or it was silent for the idle
    // timeout) and no other connection to it is left.
    const bool gone = (event.reason == proto::kPresenceNodeUnreachable || event.reason == proto::kPresenceNodeSilent) &&
                      !connected_.contains(event.remote_id_hex);
    if (setup_.peer_disconnected)
      setup_.peer_disconnected(event.remote_id_hex, event.conn_id,
                               event.reason == proto::kPresenceNodeStopped || gone);
    return true;
  }
  if (event.kind == "dial-failed") {
    emit(fmt::format("PUMP_PEER_FAIL:{}:{}", event.remote_id_hex, event.reason.value_or("dial failed")));
    // Between cycles cycle_at_ is still the start of the last one: a first failure that arrives 8
    // s after it gives a 5 s wait that is already over.
    backoff_.raise(event.remote_id_hex, cycle_at_);
    // The stored address stays: without relays or a global lookup a bare
    // id is found only on this network, so forgetting it would cut off a
    // peer elsewhere until it dials back. A later connection replaces it.
    return true;
  }
  return false;
}

PumpResult PeerPump::take_waiting_presence() {
  for (;;) {
    // The bound is the present moment, read again for each frame, so this takes what is there
    // without waiting. TimedOut is the normal end.
    auto frame = link_.next_presence(setup_.clock.now_or_real());
    if (!frame) {
      if (frame.error().kind == proto::IpcErrc::TimedOut) return {};
      return std::unexpected(pump_error(frame.error()));
    }
    if (!*frame) continue;
    const proto::NetPresenceEvent& event = **frame;
    if (on_ended(event) || event.kind != "connected") continue;
    connected_.insert_or_assign(event.remote_id_hex, event.conn_id);
    backoff_.clear(event.remote_id_hex);
    if (!event.remote_addr.is_null())
      (void)store::PeerAddrStore::record(setup_.paths.peer_addrs, event.remote_id_hex, event.remote_addr);
  }
}

// Runs the due tasks in order for one subnet, then for the next, and stops at the first failure.
// Only a time-out is returned as an error; other failures are settled here, so the cycle goes on
// with the next peer.
PumpResult PeerPump::pump_peer(const std::string& node, const std::vector<std::string>& subnets,
                               std::uint64_t conn_id, const std::vector<bool>& due, const PumpView& view) {
  const PumpCtx ctx{link_.requests(), &ops_, conn_id};
  for (const std::string& subnet : subnets) {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      if (!due[i]) continue;
      auto done = tasks_[i]->exchange(ctx, subnet, node, view);
      if (done) continue;
      if (done.error().timed_out) return done;
      emit(fmt::format("PUMP_PEER_FAIL:{}:{}", node, done.error().text));
      // node is still used after this, so it must not refer to a key of connected_; the callers
      // pass the key from their peer set.
      connected_.erase(node);
      // A first failure may be the connection's alone (the peer went away
      // and came back, or stopped granting streams on it): the next cycle
      // dials afresh. A second in a row backs off.
      if (++failed_in_a_row_[node] > 1) backoff_.raise(node, cycle_at_);
      return {};
    }
    if (!connected_.contains(node)) break;
  }
  failed_in_a_row_.erase(node);
  return {};
}

daemon::BrokerResult<daemon::BrokerClient> connect_pump_client(std::string_view socket_name) {
  // Replaced by each failed attempt, so after the last one the caller gets the latest error.
  daemon::BrokerError last{proto::IpcErrc::NotFound, "no connection attempt made", 0};
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto client = daemon::BrokerClient::connect_with_reader(socket_name, kReplyBound);
    if (client) return client;
    last = std::move(client.error());
    std::this_thread::sleep_for(kConnectRetry);
  }
  return std::unexpected(std::move(last));
}

namespace {

// Owns both clients. requests() points into this object, so the link must outlive the pump that
// hands the pointer to its exchanges.
class BrokerPumpLink final : public PumpLink {
 public:
  BrokerPumpLink(daemon::BrokerClient requests, daemon::BrokerClient presence)
      : requests_(std::move(requests)), presence_(std::move(presence)) {}

  daemon::BrokerResult<void> dial_submit(const json::Value& addr) override { return requests_.net_dial_submit(addr); }

  daemon::BrokerResult<std::optional<proto::NetPresenceEvent>> next_presence(PumpInstant deadline) override {
    auto event = presence_.read_event(deadline);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* presence = std::get_if<proto::NetPresenceEvent>(&*event)) return std::move(*presence);
    return std::nullopt;
  }

  daemon::BrokerClient* requests() override { return &requests_; }

 private:
  daemon::BrokerClient requests_;
  daemon::BrokerClient presence_;
};

}  // namespace

PumpResult run_peer_pump(std::string_view socket_name, const PumpTaskFactory& tasks, const PumpSetup& setup,
                         const std::atomic<bool>& stop) {
  auto requests = connect_pump_client(socket_name);
  if (!requests) return std::unexpected(pump_error(requests.error()));
  auto presence = connect_pump_client(socket_name);
  if (!presence) return std::unexpected(pump_error(presence.error()));
  // From the largest sequence: nothing buffered is replayed, only what
  // happens from now on arrives.
  proto::NetPresenceSubscribeReq subscribe{std::numeric_limits<std::uint64_t>::max()};
  if (auto sent = presence->send("net-presence-subscribe", json::to_value(subscribe)); !sent)
    return std::unexpected(pump_error(sent.error()));
  BrokerPumpLink link(std::move(*requests), std::move(*presence));
  // The pump keeps a reference to link, which is declared first and therefore destroyed after it.
  // Without a factory the loop has no tasks and just writes heartbeats and takes presence events.
  PeerPump pump(link, tasks ? tasks() : std::vector<std::unique_ptr<PumpTask>>{}, setup);
  for (;;) {
    // Read only between turns, so a stop set during a cycle takes effect when that cycle is over.
    if (stop.load()) return {};
    if (auto turned = pump.turn(); !turned) return turned;
  }
}

}  // namespace kyt::brain
