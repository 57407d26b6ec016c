// A node under a handshake flood and a member holding unfinished streams,
// three running daemons in this program's private network namespace (only
// its loopback is up; run as root). A, B and C hold one subnet; B and C are
// members A knows.
// - BM_HandshakeFlood: the broker's resident memory of A at rest, at the
//   peak of a flood of 4,500 connections from 64 loopback addresses that
//   complete their handshake and never prove membership, and after the
//   flood closed (rss_*_mib; anon_*_mib without the program's own pages,
//   which the flood's code paths page in once); a member's first dial of A
//   before the flood (dial_quiet_ms, from C) and during it (dial_flood_ms,
//   from B).
// - BM_ExchangeWhileStreamsHeld: the time of one wide-area exchange (a
//   serve probe on a fresh stream) from C to A, with B idle
//   (quiet_exchange_ms) and while B holds 70 streams to A that carry one
//   byte each and never finish (held_exchange_ms); and the same for a
//   wide-area message from C to a listener on A, until its delivery is
//   acknowledged (quiet_delivery_ms, held_delivery_ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "bench/bench_daemon_home.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-net/quic_flood_test_support.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-wire/message_records.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;
using bench::DaemonHome;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A memory figure of /proc/<pid>/status in MiB: "VmRSS" (everything
// resident), "RssAnon" (the heaps and stacks, without the program's pages).
double rss_mib(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return static_cast<double>(std::stoull(line.substr(field.size() + 1))) / 1024.0;
  }
  return 0;
}

struct Trio {
  std::string error;
  DaemonHome a{"alpha"}, b{"beta"}, c{"gamma"};

  Trio() {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      error = "needs a private network namespace (run as root)";
      return;
    }
    store::SubnetStore shared;
    (void)shared.create("home");
    for (DaemonHome* h : {&a, &b, &c}) {
      std::filesystem::create_directories(h->identity());
      (void)shared.save_to(h->identity() / "subnet.json");
      h->configure(R"({"peer_pump":false})");
      if (!h->start()) {
        error = "daemon start failed";
        return;
      }
    }
    const std::string ids[] = {a.id(), b.id(), c.id()};
    for (DaemonHome* h : {&a, &b, &c}) {
      (void)store::RosterStore::update_at(h->identity() / "roster.json", [&](store::RosterStore& r) {
        for (const auto& id : ids) r.upsert_member("home", id, "", "", std::nullopt, "1", 0);
        return true;
      });
    }
  }
};

Trio& trio() {
  static Trio t;
  return t;
}

void BM_HandshakeFlood(benchmark::State& state) {
  Trio& t = trio();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  const pid_t broker = t.a.pid();
  for (auto _ : state) {
    const double rest = rss_mib(broker);
    const double anon_rest = rss_mib(broker, "RssAnon");
    auto start = Clock::now();
    auto quiet = t.c.client().net_dial(t.a.dial_addr());
    const double dial_quiet = ms_since(start);

    auto a_key = proto::verifying_key_from_hex(t.a.id());
    net::testing::QuicFlood flood(64);
    flood.start(*proto::SocketAddr::parse("127.0.0.1:" + t.a.v4_port()), a_key->bytes(), 4500);
    double peak = rest;
    for (int i = 0; i < 30; ++i) {
      (void)flood.established();
      peak = std::max(peak, rss_mib(broker));
      std::this_thread::sleep_for(100ms);
    }
    start = Clock::now();
    auto during = t.b.client().net_dial(t.a.dial_addr());
    const double dial_flood = ms_since(start);
    for (int i = 0; i < 20; ++i) {
      peak = std::max(peak, rss_mib(broker));
      std::this_thread::sleep_for(100ms);
    }
    flood.stop();
    std::this_thread::sleep_for(12s);  // past the unproven deadline and the host's memory trim
    state.counters["rss_rest_mib"] = rest;
    state.counters["rss_peak_mib"] = peak;
    state.counters["rss_after_mib"] = rss_mib(broker);
    state.counters["anon_rest_mib"] = anon_rest;
    state.counters["anon_after_mib"] = rss_mib(broker, "RssAnon");

    state.counters["dial_quiet_ms"] = quiet ? dial_quiet : -1;
    state.counters["dial_flood_ms"] = during ? dial_flood : -1;
  }
}
BENCHMARK(BM_HandshakeFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listener "bob" on `home` (`kyt ready bob`), stopped with the object or
// when the program ends first.
struct Listener {
  pid_t pid = 0;
  bench::ExitStep stop;
  explicit Listener(const DaemonHome& home) {
    std::vector<std::string> argv = {KYT_BINARY, "ready", "bob"};
    std::vector<std::string> env = home.env();
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, a[0], &quiet, nullptr, a.data(), e.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&quiet);
    if (pid > 0) {
      stop = bench::ExitStep([p = pid] {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      });
    }
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// One wide-area message from `from` to bob on `to`, until its delivery is
// acknowledged; its time, or -1 when it was not delivered.
double delivery_ms(DaemonHome& from, DaemonHome& to, int n) {
  auto client = from.client();
  auto dialed = client.net_dial(to.dial_addr());
  if (!dialed) return -1;
  const auto start = Clock::now();
  const wire::WanMessage message{"bob", "carol", "ping " + std::to_string(n), "flood-bench-" + std::to_string(n)};
  auto outcome = remote::exchange_wan_message(client, dialed->conn_id, message);
  return outcome && *outcome == remote::WanOutcome::Delivered ? ms_since(start) : -1;
}

// One serve-probe exchange from `from` to A; its time, or -1 when it failed.
double exchange_ms(DaemonHome& from, DaemonHome& to) {
  auto client = from.client();
  auto dialed = client.net_dial(to.dial_addr());
  if (!dialed) return -1;
  const auto start = Clock::now();
  auto serving = remote::probe_remote_serving(client, dialed->conn_id, "home");
  return serving && *serving ? ms_since(start) : -1;
}

void BM_ExchangeWhileStreamsHeld(benchmark::State& state) {
  Trio& t = trio();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  Listener bob(t.a);
  int sent = 0;
  // The listener is up once a message reaches it.
  for (int i = 0; i < 100 && delivery_ms(t.c, t.a, sent++) < 0; ++i) std::this_thread::sleep_for(200ms);
  for (auto _ : state) {
    const double quiet = exchange_ms(t.c, t.a);
    const double quiet_delivery = delivery_ms(t.c, t.a, sent++);
    auto holder = t.b.client();
    auto dialed = holder.net_dial(t.a.dial_addr());
    if (!dialed) {
      state.SkipWithError("the holder could not dial");
      return;
    }
    const std::uint8_t one = '{';
    for (int i = 0; i < 70; ++i) {
      auto opened = holder.net_stream_open(dialed->conn_id);
      if (opened) (void)holder.net_stream_send(opened->stream_id, std::span(&one, 1), std::nullopt, false);
    }
    state.counters["quiet_exchange_ms"] = quiet;
    state.counters["held_exchange_ms"] = exchange_ms(t.c, t.a);
    state.counters["quiet_delivery_ms"] = quiet_delivery;
    state.counters["held_delivery_ms"] = delivery_ms(t.c, t.a, sent++);
  }
}
BENCHMARK(BM_ExchangeWhileStreamsHeld)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
