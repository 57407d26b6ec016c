/*
 * Races a node's candidate addresses and turns the winner into a registered connection.
 * connect_endpoint fills a queue from the address record, or from discovery when the record yields
 * nothing usable; one loop then starts attempts, collects their outcomes and keeps the failure
 * texts for the final error. dial_peer builds on it: connect, run the seed proof if there is a
 * seed source, register. All of it runs on the calling thread, which blocks until there is a
 * result.
 */
#include "kyt-net/dial.h"

#include <algorithm>
#include <thread>

#include "kyt-net/endpoint_bind.h"

namespace kyt::net {

namespace {

struct Try {
  proto::SocketAddr addr;
  std::unique_ptr<ConnectAttempt> attempt;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<Connection>, EndpointError> connect_endpoint(Endpoint& ep, const proto::PeerAddr& peer,
                                                                           std::string_view alpn, Deadline deadline) {
  const proto::KeyBytes& id = peer.id.bytes;
  const std::string wanted(alpn);
  bool have_v4 = false, have_v6 = false;
  for (const auto& a : ep.bound_addrs()) (a.v6 ? have_v6 : have_v4) = true;
  std::vector<proto::SocketAddr> tried;
  std::vector<proto::SocketAddr> queue;
  // Queues an address once, and only for a bound family. The tried list lasts for the whole dial,
  // so an address that discovery repeats later is not started again.
  auto offer = [&](const proto::SocketAddr& a) {
    if ((a.v6 ? have_v6 : have_v4) && std::find(tried.begin(), tried.end(), a) == tried.end()) {
      tried.push_back(a);
      queue.push_back(a);
    }
  };
  for (const auto& t : peer.addrs)
    if (const auto* ip = std::get_if<proto::SocketAddr>(&t)) offer(*ip);  // relay entries are never dialled

  auto lookup = ep.lookup();
  auto start = Clock::now();
  if (queue.empty() && lookup) {
    lookup->query(id);
    auto until = std::min(deadline, start + DISCOVERY_WAIT);
    while (queue.empty() && Clock::now() < until) {
      for (const auto& a : lookup->lookup(id)) offer(a);
      if (queue.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (queue.empty())
    return std::unexpected(EndpointError::connect("no known address for node " + proto::key_to_hex(id)));

  std::vector<Try> active;
  std::vector<std::string> errors;
  std::size_t next = 0;
  auto next_start = Clock::now();
  auto join_at = start + DISCOVERY_WAIT;
  bool joined_discovery = !lookup;
  // Takes one attempt's outcome: the connection when it won.
  auto settle = [&](std::size_t i, std::expected<std::shared_ptr<Connection>, ConnectFailure> r)
      -> std::shared_ptr<Connection> {
    if (r) return *r;
    // The text is built before the erase because it reads active[i].
    errors.push_back(r.error().id_mismatch ? "node id mismatch at " + active[i].addr.to_string() : r.error().text);
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    return nullptr;
  };
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      active.clear();  // cancels every attempt
      errors.push_back("timed out");
      return std::unexpected(EndpointError::connect(joined(errors)));
    }
    if (next < queue.size() && now >= next_start) {
      auto att = ep.start_connect(queue[next], id, wanted);
      if (att)
        active.push_back({queue[next], std::move(*att)});
      else
        errors.push_back(att.error().text);
      ++next;
      next_start = now + DIAL_STAGGER;
    }
    if (!joined_discovery && now >= join_at) {
      joined_discovery = true;
      for (const auto& a : lookup->lookup(id)) offer(a);
    }
    // Waiting until now, a moment already reached, only polls. settle erases a failed entry, so
    // the next one moves into slot i and the index stays put.
    for (std::size_t i = 0; i < active.size();) {
      auto r = active[i].attempt->wait(now);
      if (!r) {
        ++i;
        continue;
      }
      if (auto conn = settle(i, std::move(*r))) return conn;
    }
    // While discovery is still to join, running out of attempts is not the end: if three addresses
    // are refused within 200 ms, the loop idles until 2 s after the start.
    if (active.empty() && next >= queue.size() && joined_discovery)
      return std::unexpected(EndpointError::connect(joined(errors)));
    // The blocking wait below watches just the first attempt, so it is cut to 10 ms for the others
    // to be polled soon.
    auto wake = std::min(deadline, now + std::chrono::milliseconds(10));
    if (next < queue.size()) wake = std::min(wake, next_start);
    if (!joined_discovery) wake = std::min(wake, join_at);
    if (!active.empty()) {
      if (auto r = active.front().attempt->wait(wake)) {
        if (auto conn = settle(0, std::move(*r))) return conn;
      }
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
}

std::expected<DialOutcome, NetError> dial_peer(ConnContext ctx, const proto::PeerAddr& peer, Deadline deadline) {
  auto conn = connect_endpoint(*ctx.endpoint, peer, ALPN_NET, deadline);
  if (!conn) return std::unexpected(conn.error().display());
  std::set<std::string> subnets;
  // Taken even before the seed snapshot, so a change falling between the two counts as one made
  // during the proof.
  std::string proved_under = ctx.shared->proof_mark();
  if (ctx.seed_source) {
    auto snapshot = ctx.seed_source();
    std::optional<std::set<std::string>> proved;
    if (ctx.proof)
      proved = ctx.proof->seed_proof_dial(ctx.node_public_key, snapshot, ctx.hooks, **conn, ctx.own_addr, deadline);
    // A seed source without a proof object ends here too, since proved stays unset. An empty set
    // is a success and goes on to registration.
    if (!proved) return std::unexpected(std::string(SEED_PROOF_FAILED));  // dropping the handle closes it
    subnets = std::move(*proved);
  }
  if (Clock::now() >= deadline) return std::unexpected(std::string("timed out"));
  return ctx.shared->register_conn(std::move(*conn), std::move(subnets), std::move(proved_under));
}

}  // namespace kyt::net
