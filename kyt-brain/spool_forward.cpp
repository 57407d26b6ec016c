#include "kyt-brain/spool_forward.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-identity/endpoint_holders.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/spool.h"

namespace kyt::brain {

namespace fs = std::filesystem;

std::optional<std::string> forward_target(const ForwardFacts& facts) {
  if (!facts.perch || facts.pending <= 0 || facts.listener_here || facts.moved_to.size() != 1) return std::nullopt;
  return facts.moved_to.front();
}

ForwardFacts forward_facts(std::string_view id, std::optional<std::int64_t> pending) {
  ForwardFacts facts;
  facts.perch = daemon::perch_exists(id);
  if (!facts.perch) return facts;
  facts.listener_here = store::AgentRegistry::address_row(id, store::ulkery_dir()).has_value();
  if (facts.listener_here) return facts;
  // The spool is only opened where it is there (opening makes the file),
  // and the registry only read for a spool that holds something.
  std::error_code ec;
  if (pending) facts.pending = *pending;
  else if (fs::exists(store::perch_dir(id) / "spool.db", ec))
    facts.pending = store::Spool::forwardable_count(store::perch_dir(id)).value_or(0);
  if (facts.pending > 0) facts.moved_to = store::moved_away_to(id);
  return facts;
}

namespace {

std::string failure_text(const remote::RemoteOpOutcome& out) {
  using K = remote::RemoteOpOutcome::Kind;
  switch (out.kind) {
    case K::Refused:
      return "its access list there refuses this machine or the one the message came from";
    case K::NoPerch:
      return "it has no perch there";
    case K::Unconfirmed:
      return out.text.empty() ? "delivery not confirmed" : "delivery not confirmed: " + out.text;
    default:
      return out.text.empty() ? "not sent" : out.text;
  }
}

}  // namespace

ForwardBatch forward_queued(std::string_view id, std::string_view own_node, const ForwardSend& send) {
  ForwardBatch batch;
  const fs::path perch = store::perch_dir(id);
  std::vector<store::TakenRow> rows;
  std::vector<std::string> ops;
  std::vector<std::string> origins;
  {
    auto turn = store::take_endpoint_turn(id);
    if (!turn) return batch;
    auto target = forward_target(forward_facts(id));
    if (!target) return batch;
    auto claimed = store::Spool::claim_for_forward(perch);
    if (!claimed || claimed->empty()) return batch;
    rows = std::move(*claimed);
    std::vector<std::int64_t> ids;
    for (const store::TakenRow& row : rows) ids.push_back(row.id);
    auto recorded = store::Spool::forward_op_ids(perch, ids, [&] {
      return fmt::format("{}:fwd:{:016x}", own_node, remote::fresh_op_number());
    });
    auto came_from = recorded ? store::Spool::forward_origins(perch, ids)
                              : store::StoreResult<std::vector<std::string>>(std::unexpected(recorded.error()));
    if (!came_from) {
      (void)store::Spool::release_claims(perch, ids);
      return batch;
    }
    ops = std::move(*recorded);
    origins = std::move(*came_from);
    batch.node = std::move(*target);
  }
  auto give_back = [&](std::size_t from, std::string why) {
    std::vector<std::int64_t> back;
    for (std::size_t j = from; j < rows.size(); ++j) back.push_back(rows[j].id);
    auto turn = store::take_endpoint_turn(id);
    if (daemon::perch_exists(id)) {
      if (store::Spool::release_claims(perch, back)) store::raise_has_messages(perch);
    }
    batch.left = back.size();
    batch.why = std::move(why);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The id may have come back here, or moved on, since the rows were
    // claimed: each row goes only while the same machine holds the id.
    bool still_there = false;
    {
      auto turn = store::take_endpoint_turn(id);
      // The rows this pass claimed are what is pending for it.
      still_there = forward_target(forward_facts(id, static_cast<std::int64_t>(rows.size() - i))) == batch.node;
    }
    if (!still_there) {
      give_back(i, "the id no longer runs there only");
      return batch;
    }
    // A row another node's send stored here goes naming that node, whose
    // access the machine it goes to checks as well as this one's.
    std::optional<std::string> origin;
    if (!origins[i].empty()) origin = origins[i];
    const wire::WanMessage message{std::string(id), rows[i].from_id, rows[i].body, ops[i], std::move(origin)};
    const remote::RemoteOpOutcome out = send(batch.node, message);
    if (out.kind != remote::RemoteOpOutcome::Kind::Ok) {
      give_back(i, failure_text(out));
      return batch;
    }
    auto turn = store::take_endpoint_turn(id);
    ++batch.sent;
    // A purge since took the perch with the row; the message was answered for.
    if (!daemon::perch_exists(id)) continue;
    const auto stamp =
        store::TakerStamp::now(store::TakeLeg::Forward, std::nullopt, static_cast<std::uint32_t>(::getpid()));
    auto db = store::open_spool(perch);
    const bool marked =
        db && store::with_immediate_transaction(*db, [&] { return store::Spool::mark_taken(*db, rows[i].id, stamp); });
    // Not marked: back to pending, and the next pass sends it again under
    // its id, which the node answers as a duplicate.
    if (!marked) (void)store::Spool::release_claims(perch, {rows[i].id});
  }
  return batch;
}

std::optional<std::string> forward_batch_line(std::string_view id, const ForwardBatch& batch) {
  if (batch.sent == 0 && batch.left == 0) return std::nullopt;
  std::string line = fmt::format("SPOOL_FORWARDED:{} -> {}: {} queued message{} sent on", id, batch.node,
                                 batch.sent, batch.sent == 1 ? "" : "s");
  if (batch.left > 0) line += fmt::format(", {} left queued: {}", batch.left, batch.why);
  return line;
}

namespace {

// The forwarder's broker connection, made again after a failure.
class ForwardLink {
 public:
  explicit ForwardLink(std::string socket_name) : socket_name_(std::move(socket_name)) {}

  remote::RemoteOpOutcome send(const std::string& node, const wire::WanMessage& message) {
    using K = remote::RemoteOpOutcome::Kind;
    if (!client_) {
      auto made = daemon::BrokerClient::connect_with_reader(socket_name_, remote::kReplyBound);
      if (!made) return {K::Failed, "", fmt::format("broker connect: {}", made.error().text())};
      client_.emplace(std::move(*made));
    }
    auto addr = store::dial_address_for_node(node);
    if (!addr) return {K::Failed, "", fmt::format("no dialable address for {}", node)};
    remote::RemoteOpOutcome out = remote::send_wan_to_node(*client_, node, *addr, message);
    if (out.kind != K::Ok) client_.reset();
    return out;
  }

 private:
  std::string socket_name_;
  std::optional<daemon::BrokerClient> client_;
};

// An id whose last pass left rows: when it is tried next, and what was said.
struct Held {
  std::chrono::steady_clock::time_point next;
  std::chrono::seconds wait{0};
  std::string line;
};

// The modification times of files whose change can change what a look at
// a perch finds; a missing file counts as the oldest time.
using Stamp = std::vector<fs::file_time_type>;

void add_times(Stamp& stamp, const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  stamp.push_back(ec ? fs::file_time_type::min() : t);
}

// What every perch's look reads besides its own files: the listener
// registry, the identity stores (the roster among them) and the registry
// snapshots.
Stamp shared_stamp() {
  Stamp stamp;
  add_times(stamp, store::ulkery_dir() / ".registry");
  add_times(stamp, store::ulkery_dir() / ".registry-wal");
  for (const fs::path& dir : {store::identity_dir(), store::registry_snapshot_dir()}) {
    add_times(stamp, dir);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) add_times(stamp, it->path());
  }
  return stamp;
}

Stamp perch_stamp(const fs::path& perch, const Stamp& shared) {
  Stamp stamp = shared;
  for (const char* name : {"spool.db", "spool.db-wal", "info.json"}) add_times(stamp, perch / name);
  return stamp;
}

// A perch whose last look found nothing to send: its files as they stood,
// and when. File times are coarse (a write in the same tick as the look
// keeps the time), so a quiet perch is looked at again after a while anyway.
struct Quiet {
  Stamp stamp;
  std::chrono::steady_clock::time_point at;
};
inline constexpr std::chrono::seconds kQuietLookAgain{30};

// What the forwarder keeps between passes: the ids whose last pass left
// rows, and the quiet perches (looked at again once one of their files
// changed, or after kQuietLookAgain).
struct ForwardState {
  std::map<std::string, Held> held;
  std::map<std::string, Quiet> quiet;
};

void pass_over_perches(std::string_view own_node, ForwardLink& link, ForwardState& state) {
  std::map<std::string, Held>& held = state.held;
  std::error_code ec;
  const auto now = std::chrono::steady_clock::now();
  const Stamp shared = shared_stamp();
  for (fs::directory_iterator it(store::ulkery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (id.starts_with('.') || !proto::validate_endpoint_id(id)) continue;
    // Cheapest first: only a record marked offline here can have moved away.
    if (store::read_info_status(it->path()) != "offline") {
      held.erase(id);
      continue;
    }
    std::error_code spool_ec;
    if (!fs::exists(it->path() / "spool.db", spool_ec)) continue;
    auto h = held.find(id);
    if (h != held.end() && now < h->second.next) continue;
    Stamp stamp = perch_stamp(it->path(), shared);
    if (auto q = state.quiet.find(id);
        q != state.quiet.end() && q->second.stamp == stamp && now - q->second.at < kQuietLookAgain)
      continue;
    // Looked at again in the id's turn; most perches end here without it.
    if (!forward_target(forward_facts(id))) {
      state.quiet[id] = Quiet{std::move(stamp), now};
      continue;
    }
    state.quiet.erase(id);
    const ForwardBatch batch = forward_queued(
        id, own_node, [&](const std::string& node, const wire::WanMessage& m) { return link.send(node, m); });
    const std::optional<std::string> line = forward_batch_line(id, batch);
    if (batch.left == 0) {
      if (line) daemon::write_stderr_line(*line);
      held.erase(id);
      continue;
    }
    // Rows left: tried again after a wait that grows to a minute, and the
    // same line is not written again each time.
    Held& next = held[id];
    next.wait = next.wait.count() == 0 ? std::chrono::seconds(2) : std::min(next.wait * 2, std::chrono::seconds(60));
    next.next = now + next.wait;
    if (line && (batch.sent > 0 || *line != next.line)) daemon::write_stderr_line(*line);
    if (line) next.line = *line;
  }
}

}  // namespace

void start_spool_forwarder(std::string own_node, std::string broker_socket_name) {
  if (!platform::start_detached_thread([own = std::move(own_node), socket = std::move(broker_socket_name)] {
        ForwardLink link(socket);
        ForwardState state;
        for (;;) {
          pass_over_perches(own, link, state);
          std::this_thread::sleep_for(kSpoolForwardPeriod);
        }
      }))
    daemon::write_stderr_line("SPOOL_FORWARD_FAIL: cannot start the forward thread");
}

}  // namespace kyt::brain
