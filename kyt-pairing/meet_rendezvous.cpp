#include "kyt-pairing/meet_rendezvous.h"

#include <fmt/format.h>
#include <sodium.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kyt-net/dial.h"
#include "kyt-net/endpoint_bind.h"
#include "kyt-pairing/ceremony_clock.h"
#include "kyt-pairing/pair_key_schedule.h"
#include "kyt-platform/detached_thread.h"

namespace kyt::pairing {

std::string MeetError::display() const {
  if (kind == Kind::Endpoint) return "rendezvous meet: " + endpoint.display();
  return "rendezvous meet protocol error: " + text;
}

namespace {

// Reads exactly `out.size()` bytes.
std::expected<void, std::string> read_exact(net::Stream& s, std::span<std::uint8_t> out, net::Deadline deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = s.read(out.subspan(got), deadline);
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) return std::unexpected(std::string("stream ended early"));
    got += *n;
  }
  return {};
}

// Called with a probe's connection once it is made; false when the probe is
// no longer wanted (the connection is then closed and the probe ends).
using ProbeWatch = std::function<bool(const std::shared_ptr<net::Connection>&)>;

MeetResult meet_probe(net::Endpoint& ep, const proto::PeerAddr& target, net::Deadline deadline,
                      const ProbeWatch& watch = {}) {
  auto conn = net::connect_endpoint(ep, target, net::ALPN_PAIR_MEET, deadline);
  if (!conn) return std::unexpected(MeetError::of(conn.error()));
  if (watch && !watch(*conn)) {
    (*conn)->close(0, "");
    return std::unexpected(MeetError::protocol("probe aborted: another probe answered"));
  }
  auto stream = (*conn)->open_stream(deadline);
  if (!stream) return std::unexpected(MeetError::protocol("open_bi: " + stream.error().message()));
  const std::uint8_t probe = 0x01;
  if (auto w = (*stream)->write(std::span(&probe, 1), deadline); !w) {
    return std::unexpected(MeetError::protocol("write probe: " + w.error().message()));
  }
  if (auto f = (*stream)->finish(); !f) return std::unexpected(MeetError::protocol("finish probe: " + f.error().message()));
  std::array<std::uint8_t, 4> len{};
  if (auto r = read_exact(**stream, len, deadline); !r) return std::unexpected(MeetError::protocol("read len: " + r.error()));
  const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                          (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  if (n > kMeetReadLimit) return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  std::vector<std::uint8_t> body(n, 0);
  if (auto r = read_exact(**stream, body, deadline); !r) {
    return std::unexpected(MeetError::protocol("read addr: " + r.error()));
  }
  auto addr = proto::PeerAddr::deserialize(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!addr) return std::unexpected(MeetError::protocol("decode addr: " + addr.error().to_string()));
  (*conn)->close(0, "met");
  return std::move(*addr);
}

// The probes of one rendezvous, finishing in any order. Once one answered,
// the connections of the others are closed, so they end at once instead of
// running to their deadline.
struct ProbeSet {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MeetResult> finished;
  std::size_t expected = 0;  // probes started or about to be
  bool answered = false;
  std::vector<std::weak_ptr<net::Connection>> conns;

  // Closes each connection a probe made once the gathering is over.
  bool watch(const std::shared_ptr<net::Connection>& conn) {
    std::lock_guard lock(mu);
    if (answered) return false;
    conns.push_back(conn);
    return true;
  }
  // Ends the probes still running (mu held).
  void abort_others() {
    answered = true;
    for (auto& weak : conns)
      if (auto conn = weak.lock()) conn->close(0, "");
    conns.clear();
  }
};

}  // namespace

MeetResult timed_meet_probe(net::Endpoint& ep, const proto::KeyBytes& meet_id, net::Deadline deadline) {
  MeetResult r = meet_probe(ep, proto::PeerAddr{proto::PeerNodeId{meet_id}, {}}, deadline);
  if (!r && net::Clock::now() >= deadline) return std::unexpected(MeetError::protocol("meet probe timed out"));
  return r;
}

namespace {

// Where to probe `meet_id`: one record per address local discovery heard
// for it (several machines may serve one meet id: the members of one subnet,
// or of another subnet of the same name); without local discovery, the bare
// id for the dial to find; none when nothing was heard. Waits up to the
// discovery wait for a first address and, when gathering, until
// `hear_others` after the query for the other machines' answers.
std::vector<proto::PeerAddr> probe_targets(net::Endpoint& ep, const proto::KeyBytes& meet_id, net::Deadline deadline,
                                           std::chrono::milliseconds hear_others) {
  const proto::PeerAddr bare{proto::PeerNodeId{meet_id}, {}};
  auto lookup = ep.lookup();
  if (!lookup) return {bare};
  lookup->query(meet_id);
  const auto start = net::Clock::now();
  const auto until = std::min(deadline, start + std::max(net::DISCOVERY_WAIT, hear_others));
  std::vector<proto::SocketAddr> heard;
  for (;;) {
    heard = lookup->lookup(meet_id);
    const auto now = net::Clock::now();
    if (now >= until || (!heard.empty() && now >= start + hear_others)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (heard.empty()) return {};
  if (heard.size() > kMeetAddrsPerId) heard.resize(kMeetAddrsPerId);
  std::vector<proto::PeerAddr> out;
  for (const auto& a : heard) out.push_back(proto::PeerAddr{proto::PeerNodeId{meet_id}, {proto::TransportAddr(a)}});
  return out;
}

}  // namespace

MeetAnswers meet_rendezvous_all(std::shared_ptr<net::Endpoint> ep, std::string_view subnet, std::uint64_t t,
                                std::chrono::milliseconds probe_timeout, std::chrono::milliseconds gather) {
  auto secrets = rendezvous_window(subnet, t);
  std::vector<proto::KeyBytes> ids;
  for (auto& secret : secrets) {
    const proto::SigningKey key = meet_endpoint_key(secret);
    const proto::KeyBytes id = key.verifying_key().bytes();
    sodium_memzero(secret.data(), secret.size());
    if (auto valid = proto::verifying_key_from_bytes(id); !valid) {
      return std::unexpected(MeetError::protocol("derived id invalid: " + valid.error().message()));
    }
    ids.push_back(id);
  }
  // Each id is looked up, and each address it has is probed, on threads of
  // their own; every probe ends by its deadline, or at once when the
  // gathering is over.
  auto set = std::make_shared<ProbeSet>();
  const auto deadline = net::Clock::now() + probe_timeout;
  std::size_t started = 0;
  MeetError last = MeetError::protocol("rendezvous window empty");
  const auto probe = [ep, set, deadline](proto::PeerAddr target) {
    MeetResult r = meet_probe(*ep, target, deadline, [set](const auto& conn) { return set->watch(conn); });
    if (!r && net::Clock::now() >= deadline) r = std::unexpected(MeetError::protocol("meet probe timed out"));
    // A meet endpoint of this very node (one it has not yet dropped after
    // leaving the subnet) is no member to join through.
    if (r && r->id.bytes == ep->id()) r = std::unexpected(MeetError::protocol("the answer named this node itself"));
    std::lock_guard lock(set->mu);
    set->finished.push_back(std::move(r));
    set->cv.notify_all();
  };
  for (const auto& id : ids) {
    const auto hear_others = gather.count() > 0 ? kMeetHearOthers : std::chrono::milliseconds(0);
    const bool ok = platform::start_detached_thread([ep, id, set, deadline, probe, hear_others] {
      std::vector<proto::PeerAddr> targets = probe_targets(*ep, id, deadline, hear_others);
      if (targets.empty()) {
        std::lock_guard lock(set->mu);
        set->finished.push_back(std::unexpected(
            MeetError::of(net::EndpointError::connect("no known address for node " + proto::key_to_hex(id)))));
        set->cv.notify_all();
        return;
      }
      {
        std::lock_guard lock(set->mu);
        set->expected += targets.size() - 1;  // this thread counted as one
        set->cv.notify_all();
      }
      for (std::size_t i = 1; i < targets.size(); ++i) {
        if (!platform::start_detached_thread([probe, target = targets[i]] { probe(target); })) {
          std::lock_guard lock(set->mu);
          set->finished.push_back(std::unexpected(MeetError::protocol("probe task: no thread could be started")));
          set->cv.notify_all();
        }
      }
      probe(targets.front());
    });
    if (ok) ++started;
    else last = MeetError::protocol("probe task: no thread could be started");
  }
  std::vector<proto::PeerAddr> answers;
  std::unique_lock lock(set->mu);
  set->expected += started;
  std::optional<net::Deadline> gathered_by;
  std::size_t seen = 0;
  while (seen < set->expected) {
    const auto more = [&] { return set->finished.size() > seen || seen >= set->expected; };
    if (gathered_by) {
      if (!set->cv.wait_until(lock, *gathered_by, more)) break;
    } else {
      set->cv.wait(lock, more);
    }
    for (; seen < set->finished.size(); ++seen) {
      MeetResult& r = set->finished[seen];
      if (!r) {
        last = r.error();
        continue;
      }
      if (std::ranges::none_of(answers, [&](const proto::PeerAddr& a) { return a.id == r->id; }))
        answers.push_back(std::move(*r));
      if (!gathered_by) gathered_by = net::Clock::now() + gather;
    }
    if (gathered_by && net::Clock::now() >= *gathered_by) break;
  }
  set->abort_others();
  if (answers.empty()) return std::unexpected(last);
  return answers;
}

MeetResult meet_rendezvous(std::shared_ptr<net::Endpoint> ep, std::string_view subnet, std::uint64_t t,
                           std::chrono::milliseconds probe_timeout) {
  auto answers = meet_rendezvous_all(std::move(ep), subnet, t, probe_timeout, std::chrono::milliseconds(0));
  if (!answers) return std::unexpected(answers.error());
  return std::move(answers->front());
}

std::expected<std::vector<proto::PeerAddr>, PairJoinClass> join_pair_meet(const MeetJoinEnv& env, bool verbose) {
  const auto start = env.loop.now();
  auto outcome = run_meet_loop<std::vector<proto::PeerAddr>>(env.loop, env.rendezvous);
  if (outcome.result) return std::move(*outcome.result);
  const MeetError last = outcome.result.error();
  env.invalidate_ntp_cache();
  ++outcome.attempts;
  if (auto final_try = env.rendezvous(env.loop.clock() / 30)) return std::move(*final_try);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.loop.now() - start);
  if (!verbose) return std::unexpected(PairJoinClass::no_seed_holder(last.display()));
  const std::uint64_t step = env.loop.clock() / 30;
  std::string text = fmt::format("no member answered after {} rendezvous attempt(s) over {}s (deadline {}s).\n",
                                 outcome.attempts, elapsed.count(),
                                 std::chrono::duration_cast<std::chrono::seconds>(env.loop.window).count());
  text += fmt::format("  bound families: {}\n", env.bound_families());
  text += fmt::format("  joiner clock: {}\n", describe_ceremony_clock(step, env.ntp_offset(), env.ntp_corrected()));
  text +=
      "  discovery: the ±1 TOTP window yields 3 derived rendezvous ids per attempt; ids are resolved through "
      "the relay, DNS-published addresses and local-network discovery\n";
  text += "  last error: " + last.display();
  return std::unexpected(PairJoinClass::no_seed_holder(std::move(text)));
}

}  // namespace kyt::pairing
