#pragma once
// Test pieces shared by the pairing-over-QUIC tests and the benchmark: a
// node with its data home, network host and member-side pairing, and the
// broker's side of one connection.
#include <fmt/format.h>
#include <poll.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "kyt-broker/broker_net_ops.h"
#include "kyt-broker/broker_pair_ops.h"
#include "kyt-broker/pairing_service_quic.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"
#include "kyt-nethost/net_host_quic.h"
#include "kyt-pairing/accepted_conn.h"
#include "kyt-pairing/totp.h"
#include "kyt-proto/ipc_frame.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::daemon::pair_testing {

inline constexpr std::uint64_t kClock = 1'700'000'010;

inline std::array<std::uint8_t, 20> member_seed() {
  std::array<std::uint8_t, 20> s{};
  s.fill(0x37);
  return s;
}

inline PairingPaths paths_in(const kyt::testing::TempDir& dir) {
  return {dir / "subnet.json", dir / "roster.json", dir / "peer-addrs.json", dir / "epoch", dir / "attachment.json"};
}

// A member's accepted connections, served as the daemon serves them, with
// the outcome lines kept.
struct MemberPairing {
  pairing::AcceptedConnDeps deps;
  std::mutex mu;
  std::vector<std::string> lines;

  MemberPairing(const PairingPaths& paths, std::function<std::uint64_t()> clock) {
    deps.gate = std::make_shared<pairing::PairGate>();
    deps.ceremony_clock = std::move(clock);
    deps.paths = {paths.subnet_json, paths.attachment, paths.roster_json, paths.peer_addrs, paths.epoch};
    deps.error_line = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The lines once there are at least `n` (the member finishes its
  // bookkeeping after the joiner has what it needs), or after 10 s.
  std::vector<std::string> wait_lines(std::size_t n) {
    kyt::testing::eventually([&] { return log_lines().size() >= n; }, std::chrono::seconds(10));
    return log_lines();
  }
  // The entry of `subnet` in the gate's attempt table (the gate is free
  // once the outcome line is out).
  std::optional<pairing::PairRateEntry> rate_entry(std::string_view subnet) {
    auto held = deps.gate->try_take();
    if (!held) return std::nullopt;
    const pairing::PairRateEntry* e = held->rate_limit().entry(subnet);
    return e ? std::optional(*e) : std::nullopt;
  }
  static std::function<void(std::shared_ptr<net::Connection>, net::ConnContext)> serve(
      std::shared_ptr<MemberPairing> member) {
    return [member](std::shared_ptr<net::Connection> conn, net::ConnContext ctx) {
      pairing::serve_accepted_conn(std::move(conn), ctx, member->deps);
    };
  }
};

// One node: its data home, its network host and its pairing pieces.
struct PairNode {
  kyt::testing::TempDir home{"kyt-pair-node-"};
  std::shared_ptr<MemberPairing> member;
  std::shared_ptr<QuicNetHost> host;
  std::vector<std::string> joiner_lines;
  std::mutex lines_mu;

  explicit PairNode(std::function<std::uint64_t()> clock, net::BindMode mode = net::BindMode::loopback(),
                    bool discovery = false) {
    member = std::make_shared<MemberPairing>(paths_in(home), clock);
    NetHostOptions o;
    o.relay = net::RelaySetting::disabled();
    o.bind_mode = mode;
    o.no_local_discovery = !discovery;
    o.env.gate.env = [](const char*) { return false; };
    o.serve_accepted = MemberPairing::serve(member);
    auto bound = run_broker_net(proto::generate_signing_key(), std::move(o));
    if (!bound) throw std::runtime_error(bound.error().message);
    host = *bound;
  }

  PairingSettings settings(std::function<std::uint64_t()> clock) {
    PairingSettings s;
    s.paths = paths_in(home);
    s.clock = std::move(clock);
    s.log_line = [this](std::string_view l) {
      std::lock_guard lock(lines_mu);
      joiner_lines.emplace_back(l);
    };
    return s;
  }

  proto::PeerAddr addr() {
    auto a = proto::PeerAddr::from_value(*host->node_endpoint_addr());
    for (const auto& s : host->endpoint()->bound_addrs()) a->addrs.insert(s);
    return *a;
  }
  std::string id() { return host->node_endpoint_id(); }
};

// The broker's side of one connection: answers read back from a socket.
struct BrokerSide {
  kyt::testing::TempDir dir{"kyt-pair-broker-"};
  std::unique_ptr<OpLedger> ledger;
  ConnWriterPtr writer;
  std::optional<platform::LocalStream> client;
  std::vector<std::uint64_t> streams;
  bool presence = false;
  MeetTable meets;
  std::atomic<std::uint64_t> next_id{1};

  BrokerSide() {
    ledger = std::move(*OpLedger::open(dir / "daemon-effects.log"));
    auto pair = platform::local_stream_pair();
    writer = std::make_shared<ConnWriter>(std::move(pair->first));
    client.emplace(std::move(pair->second));
  }

  std::string ask(std::shared_ptr<NetHost> host, PairingService& service, std::string kind, std::string payload) {
    NetOpContext ctx{std::move(host), *ledger, writer, streams, presence, meets, next_id, &service};
    if (!dispatch_net_op(proto::Envelope::make(std::move(kind), *json::parse(payload)), ctx)) return "<not a net op>";
    pollfd p{client->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return "<no frame>";
    auto frame = proto::read_ipc_frame(*client);
    return frame ? json::to_string(frame->payload) : "<read error>";
  }
};

inline std::string join_payload(std::string_view code, const proto::PeerAddr& to) {
  return fmt::format(R"({{"subnet":"home","code":"{}","responder_addr":{}}})", code, to.serialize());
}


}  // namespace kyt::daemon::pair_testing
