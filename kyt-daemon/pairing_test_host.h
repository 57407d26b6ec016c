#pragma once
// For tests and benchmarks only (header-only, not part of the library): a
// member's handling of accepted pairing connections, enough to pair two
// data homes end to end. It takes the pairing gate without waiting, runs
// the responder under its bound over a fresh load of the stores, records
// the joiner's row and address and prints the outcome line, as the
// daemon's accepted-connection dispatch does.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kyt-daemon/pairing_service_quic.h"
#include "kyt-net/addr_ops.h"
#include "kyt-pairing/pair_join.h"
#include "kyt-pairing/pair_responder.h"
#include "kyt-store/peer_addr_store.h"

namespace kyt::daemon {

struct TestPairingHost {
  PairingPaths paths;
  std::function<std::uint64_t()> clock;
  std::chrono::milliseconds bound{60'000};
  std::mutex gate;
  pairing::PairRateLimit table;
  std::mutex log_mu;
  std::vector<std::string> lines;

  void log(std::string_view line) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mu);
    return lines;
  }
  // The lines once there are at least `n` (the member finishes its
  // bookkeeping after the joiner has what it needs), or after 10 s.
  std::vector<std::string> wait_lines(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log_lines().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return log_lines();
  }

  void serve_pairing(const std::shared_ptr<net::Connection>& conn, const proto::KeyBytes& own_id) {
    std::unique_lock held(gate, std::try_to_lock);
    if (!held) {
      conn->close(1, "pairing busy");
      return;
    }
    const auto subnets = store::SubnetStore::load_from(paths.subnet_json).subnets;
    store::RosterStore roster = store::RosterStore::load_from(paths.roster_json);
    const std::uint64_t now = clock();
    auto rows = pairing::data_home_join_recorders(paths.peer_addrs, paths.epoch, [now] { return now; }, "", "",
                                                  [this](std::string_view l) { log(l); });
    const std::string own_hex = proto::key_to_hex(own_id);
    rows.upsert_self_member(roster, subnets, own_hex);
    pairing::QuicPairLink link(conn, net::Clock::now() + bound);
    auto own = proto::verifying_key_from_bytes(own_id);
    auto joined = pairing::pair_respond(link, *own, subnets, roster, table, now);
    std::string outcome;
    if (!joined) {
      if (link.bound_expired()) {
        outcome = fmt::format("PAIRING_TIMEOUT: ceremony exceeded {:g}s", static_cast<double>(bound.count()) / 1000);
      } else {
        outcome = "PAIRING_ATTEMPT_FAIL: " + joined.error().message();
      }
    } else {
      const proto::PeerAddr addr = net::current_endpoint_addr(*conn);
      std::optional<json::Value> addr_json;
      if (!addr.addrs.empty()) addr_json = addr.to_value();
      rows.seed_peer_address(joined->joiner, addr_json);
      roster.clear_tombstone(joined->subnet, joined->joiner);
      const auto intro = joined->intro.value_or(pairing::PairIntro{});
      roster.merge_member({joined->joiner, joined->subnet, intro.label, intro.machine_id, addr_json,
                           std::to_string(now), 0});
      if (auto saved = roster.save_to(paths.roster_json); saved) {
        outcome = fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joined->joiner, joined->subnet);
      } else {
        outcome = "PAIRING_ROSTER_SAVE_FAIL: " + saved.error().message();
      }
    }
    // The line goes out once the gate is free, so whoever sees it may pair
    // again at once.
    held.unlock();
    log(outcome);
    (void)conn->wait_closed(net::Clock::now() + std::chrono::seconds(10));
  }

  // The host's serve_accepted: pairing connections to the responder, the
  // rest closed.
  static std::function<void(std::shared_ptr<net::Connection>, net::ConnContext)> serve(
      std::shared_ptr<TestPairingHost> host) {
    return [host](std::shared_ptr<net::Connection> conn, net::ConnContext ctx) {
      if (conn->alpn() == net::ALPN_PAIR) return host->serve_pairing(conn, ctx.node_public_key);
      conn->close(0, "");
    };
  }
};

}  // namespace kyt::daemon
