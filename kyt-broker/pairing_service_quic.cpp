/*
 * Connects the broker's pairing requests to the pairing module over the host's QUIC endpoint. The
 * two service methods fill an environment of callbacks (clock, sleep, rendezvous, connecting) from
 * the settings and hand it to the module's meet or join routine, which does the work on the
 * calling thread. A ceremony uses the addresses it is given, usually from an earlier meet, or runs
 * the same rendezvous itself when there are none. The answering side is start_meet_host, whose
 * callbacks hold the endpoint weakly so that they do not prolong the node's life.
 */
#include "kyt-broker/pairing_service_quic.h"

#include "kyt-ipc/stderr_line.h"
#include "kyt-net/addr_ops.h"
#include "kyt-net/dial.h"
#include "kyt-nethost/net_host_quic.h"
#include "kyt-pairing/accepted_conn.h"
#include "kyt-pairing/ceremony_clock.h"
#include "kyt-pairing/pair_join.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/machine_id.h"

namespace kyt::daemon {

namespace {

// Presents one dialled connection to the join routine. The connection is shared with the links
// handed out by bounded(), so it stays alive while either is in use.
class QuicResponderConn final : public pairing::ResponderConn {
 public:
  explicit QuicResponderConn(std::shared_ptr<net::Connection> conn) : conn_(std::move(conn)) {}
  proto::KeyBytes peer_id() const override { return conn_->peer_id(); }
  // The bound is turned into a fixed deadline at the moment of the call, so all steps on the
  // returned link draw on the same time budget instead of getting a fresh one each.
  std::shared_ptr<pairing::PairLink> bounded(std::chrono::milliseconds bound) override {
    return std::make_shared<pairing::QuicPairLink>(conn_, net::Clock::now() + bound);
  }
  std::optional<json::Value> peer_address() override {
    const proto::PeerAddr addr = net::current_endpoint_addr(*conn_);
    // Without a known address there is nothing worth recording, so the caller gets no value rather
    // than an address with an empty list.
    if (addr.addrs.empty()) return std::nullopt;
    return addr.to_value();
  }
  // Passing the current time as deadline makes this a check of the present state, not a wait; a
  // connection still open gives false. Code and reason must both match an application close sent
  // by the peer, so a timeout or a local close is not mistaken for a busy member.
  bool closed_as_busy() override {
    const auto info = conn_->wait_closed(net::Clock::now());
    return info && info->by_peer && info->application && info->code == pairing::PAIRING_BUSY_CODE &&
           info->reason == pairing::PAIRING_BUSY_REASON;
  }

 private:
  std::shared_ptr<net::Connection> conn_;
};

std::function<std::uint64_t()> clock_of(const PairingSettings& s) {
  if (s.clock) return s.clock;
  return [] { return pairing::ceremony_clock_secs(); };
}

std::function<void(std::string_view)> log_of(const PairingSettings& s) {
  if (s.log_line) return s.log_line;
  return [](std::string_view line) { write_stderr_line(line); };
}

// Gives null for a host that is not a QuicNetHost; both service methods turn that into a
// NoSeedHolder error before doing anything else.
std::shared_ptr<net::Endpoint> endpoint_of(NetHost& host) {
  auto* quic = dynamic_cast<QuicNetHost*>(&host);
  return quic ? quic->endpoint() : nullptr;
}

pairing::MeetLoop meet_loop(const PairingSettings& s) {
  pairing::MeetLoop loop;
  loop.clock = clock_of(s);
  loop.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  loop.window = s.meet_window;
  loop.pause = s.meet_pause;
  return loop;
}

// One seed holder to try for each of `members`, in their order. A failed
// connect is told as a rendezvous failure when the rendezvous of this very
// join found the member (`met`), else by its own text.
std::vector<pairing::ConnectHolder> holders_at(std::shared_ptr<net::Endpoint> ep,
                                               std::vector<proto::PeerAddr> members,
                                               std::chrono::milliseconds connect_bound, bool met) {
  std::vector<pairing::ConnectHolder> holders;
  for (proto::PeerAddr& member : members) {
    // Nothing is dialled here. Each holder connects when it is called, so its connect bound starts
    // then, and time spent on an earlier member does not shorten a later one's. The captured
    // endpoint pointer keeps the endpoint alive until the list is gone.
    holders.push_back([ep, member = std::move(member), connect_bound,
                       met]() -> std::expected<std::unique_ptr<pairing::ResponderConn>, std::string> {
      auto conn = net::connect_endpoint(*ep, member, net::ALPN_PAIR, net::Clock::now() + connect_bound);
      if (!conn) return std::unexpected(met ? pairing::MeetError::of(conn.error()).display() : conn.error().display());
      return std::make_unique<QuicResponderConn>(std::move(*conn));
    });
  }
  return holders;
}

}  // namespace

PairingPaths PairingPaths::data_home() {
  // Aggregate initialisation goes by position, so this order must follow the order of the fields
  // in PairingPaths; all five are paths, and a swap would still compile.
  return {store::subnet_json_path(), store::roster_path(), store::peer_addrs_path(), store::epoch_path(),
          store::attachment_path()};
}

QuicPairingService::QuicPairingService(PairingSettings settings) : settings_(std::move(settings)) {}

std::expected<std::vector<proto::PeerAddr>, PairJoinClass> QuicPairingService::join_pair_meet(
    NetHost& host, std::string_view subnet, bool verbose) {
  auto ep = endpoint_of(host);
  if (!ep) return std::unexpected(PairJoinClass::no_seed_holder("this network host has no QUIC endpoint"));
  pairing::MeetJoinEnv env;
  env.loop = meet_loop(settings_);
  // Every machine that answers is kept: the code is tried with each in turn.
  env.rendezvous = [ep, subnet = std::string(subnet), timeout = settings_.probe_timeout](std::uint64_t step) {
    return pairing::meet_rendezvous_all(ep, subnet, step, timeout);
  };
  env.invalidate_ntp_cache = [] { pairing::invalidate_ntp_cache(); };
  env.ntp_offset = [] { return pairing::ntp_status().offset; };
  env.ntp_corrected = [] { return pairing::ntp_status().corrected; };
  env.bound_families = [ep] { return net::address_families_text(*ep); };
  return pairing::join_pair_meet(env, verbose);
}

std::expected<std::string, PairJoinClass> QuicPairingService::join_pair_ceremony(
    NetHost& host, std::string_view subnet, std::string_view code, const std::vector<proto::PeerAddr>& responders) {
  auto ep = endpoint_of(host);
  if (!ep) return std::unexpected(PairJoinClass::no_seed_holder("this network host has no QUIC endpoint"));
  const auto clock = clock_of(settings_);
  const auto log_line = log_of(settings_);
  const auto connect_bound = settings_.attempt_bound;
  pairing::JoinEnv env;
  // Every member that answered the rendezvous (a meet's, or this join's own
  // when none is given) is a holder to try: one may be busy or backed off,
  // or be of another subnet of the same name.
  if (!responders.empty()) {
    // Returns a copy of the list, so it can be asked for more than once, and each use of a holder
    // opens a new connection.
    env.holders = [holders = holders_at(ep, responders, connect_bound, false)]()
        -> std::expected<std::vector<pairing::ConnectHolder>, std::string> { return holders; };
  } else {
    // The rendezvous runs when the join routine asks for its holders, not while the environment is
    // being built. A search that finds nobody is passed on as its display text.
    env.holders = [ep, subnet = std::string(subnet), loop = meet_loop(settings_), timeout = settings_.probe_timeout,
                   connect_bound]() -> std::expected<std::vector<pairing::ConnectHolder>, std::string> {
      auto found = pairing::run_meet_loop<std::vector<proto::PeerAddr>>(
          loop, [&](std::uint64_t step) { return pairing::meet_rendezvous_all(ep, subnet, step, timeout); });
      if (!found.result) return std::unexpected(found.result.error().display());
      return holders_at(ep, std::move(*found.result), connect_bound, true);
    };
  }
  env.clock = clock;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.log_line = log_line;
  // The same setting also bounds each connect above.
  env.attempt_bound = settings_.attempt_bound;
  env.retry_pause = settings_.retry_pause;
  env.own_key = ep->id();
  const auto label = store::computer_name();
  const auto machine = store::machine_id();
  // The introduction needs both the computer name and the machine id; if either is missing it is
  // left out, while the recorders below get an empty string for the missing one.
  if (label && machine) env.intro = pairing::PairIntro{*label, *machine};
  env.subnet_json = settings_.paths.subnet_json;
  env.roster_json = settings_.paths.roster_json;
  env.recorders = pairing::data_home_join_recorders(settings_.paths.peer_addrs, settings_.paths.epoch, clock,
                                                    label.value_or(""), machine.value_or(""), log_line);
  return pairing::join_pair_ceremony(env, subnet, code);
}

std::shared_ptr<pairing::MeetHost> start_meet_host(QuicNetHost& host, pairing::MeetBindSettings bind,
                                                   PairingSettings settings) {
  // The meet host binds beside the node's own endpoint, and two sockets would compete for one
  // fixed port. The number is kept, but the tag no longer demands it.
  if (bind.bind_mode.tag == net::BindMode::Tag::Port) bind.bind_mode = net::BindMode{net::BindMode::Tag::Default, bind.bind_mode.port};
  if (!bind.log_line) bind.log_line = log_of(settings);
  std::weak_ptr<net::Endpoint> weak = host.endpoint();
  pairing::MeetHostSources sources;
  sources.clock = clock_of(settings);
  // Captures the paths and not the contents, so subnets written after the start can be picked up
  // by a later call.
  sources.served = [paths = settings.paths, own = host.node_endpoint_id()] {
    return pairing::served_subnet_names(paths.subnet_json, paths.attachment, paths.roster_json, own);
  };
  // The endpoint is locked for the length of one call; once it is gone the result is an empty
  // address.
  sources.own_address = [weak] {
    auto ep = weak.lock();
    return ep ? net::own_peer_addr(*ep) : proto::PeerAddr{};
  };
  // True both when the endpoint has been destroyed and when it is closed but still referenced
  // elsewhere.
  sources.node_gone = [weak] {
    auto ep = weak.lock();
    return !ep || ep->closed();
  };
  return pairing::MeetHost::start(std::move(bind), std::move(sources));
}

}  // namespace kyt::daemon
