// Subnet membership between running daemons: two data homes left by a
// finished pairing (same subnet seed, each other's roster rows) and a third
// that holds no seed, all in this test program's private network namespace
// with only its loopback up.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "kyt-daemon/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/json_reader.h"
#include "kyt-store/roster_store.h"
#include "kyt-store/subnet_store.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

using daemon::BrokerClient;
using namespace std::chrono_literals;

// True when the only network interface is the loopback: nothing a daemon
// sends can leave the machine.
bool loopback_only() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  bool only_lo = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) only_lo = only_lo && std::string_view(n->if_name) == "lo";
  ::if_freenameindex(names);
  return only_lo;
}

// One data home with its daemon.
struct Home {
  testing::KytEnv env;
  std::string computer;
  bool started = false;

  explicit Home(std::string name) : computer(std::move(name)) {}
  ~Home() {
    if (!started) return;
    (void)env.run({"daemon", "stop", "--force"}, {{"COMPUTERNAME", computer}});
    const std::string pid = testing::read_file(env.kyt_home() / "daemon.pid");
    if (!pid.empty()) platform::kill_process_tree(static_cast<platform::Pid>(std::stoul(pid)));
  }
  std::filesystem::path identity() const { return env.kyt_home() / "identity"; }

  void start() {
    testing::ProcessOptions options;
    options.env = testing::clean_env();
    for (const auto& [k, v] : env.overrides()) {
      if (v) options.env.push_back(k + "=" + *v);
    }
    options.env.push_back("KYT_FORCE_LAUNCH_RUNG=injob");
    options.env.push_back("COMPUTERNAME=" + computer);
    auto r = testing::run_process({testing::kyt_binary().string(), "daemon", "start"}, options);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    started = true;
  }
  BrokerClient client() {
    auto c = BrokerClient::connect_with_reader_in(env.runtime_dir() / "kyt",
                                                  proto::socket_names_for(env.kyt_home()).broker, 30s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
  }
  std::string id() {
    auto status = client().net_status();
    EXPECT_TRUE(status && status->enabled && status->node_id_hex) << log();
    return status && status->node_id_hex ? *status->node_id_hex : "";
  }
  std::uint64_t conn_count() {
    auto status = client().net_status();
    return status ? status->conn_count : 0;
  }
  // The node's dial address: its id and its IPv4 loopback port.
  json::Value dial_addr() {
    const std::string ports = testing::read_file(env.kyt_home() / "scratch" / "net" / "ports");
    const auto at = ports.find("v4 ");
    EXPECT_NE(at, std::string::npos) << ports;
    const std::string port = ports.substr(at + 3, ports.find('\n', at) - at - 3);
    return *json::parse(R"({"id":")" + id() + R"(","addrs":[{"Ip":"127.0.0.1:)" + port + R"("}]})");
  }
  std::string log() const { return testing::read_file(env.kyt_home() / "logs" / "daemon.stderr.log"); }

  void hold(const store::SubnetStore& subnets) {
    std::filesystem::create_directories(identity());
    ASSERT_TRUE(subnets.save_to(identity() / "subnet.json"));
  }
  void list_members(const std::vector<std::string>& ids) {
    ASSERT_TRUE(store::RosterStore::update_at(identity() / "roster.json", [&](store::RosterStore& r) {
      for (const auto& id : ids) r.upsert_member("home", id, "", "", std::nullopt, "1", 0);
      return true;
    }));
  }
  store::RosterStore roster() const { return store::RosterStore::load_from(identity() / "roster.json"); }
};

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(MembershipDaemons, MembersDialEachOtherAndAStrangerIsRefused) {
  Home a("alpha"), b("beta"), c("gamma");  // the first world moves this program into its own namespace
  if (!loopback_only()) GTEST_SKIP() << "no private network namespace here";
  store::SubnetStore shared;
  ASSERT_TRUE(shared.create("home"));
  a.hold(shared);
  b.hold(shared);
  a.start();
  b.start();
  c.start();
  const std::string a_id = a.id(), b_id = b.id();
  a.list_members({a_id, b_id});
  b.list_members({a_id, b_id});

  BrokerClient from_a = a.client();
  auto dialed = from_a.net_dial(b.dial_addr());
  ASSERT_TRUE(dialed) << dialed.error().message << "\n" << a.log() << b.log();
  EXPECT_EQ(dialed->remote_id_hex, b_id);
  EXPECT_TRUE(eventually([&] { return b.conn_count() == 1; })) << b.log();
  EXPECT_EQ(a.conn_count(), 1U);
  // Both sides ran the roster step: each refreshed its own row, named
  // after its machine, before sending it.
  for (auto [home, id, label] : {std::tuple{&a, a_id, "alpha"}, std::tuple{&b, b_id, "beta"}}) {
    const store::RosterStore roster = home->roster();
    const store::RosterEntry* row = roster.find_member("home", id);
    ASSERT_NE(row, nullptr) << label;
    EXPECT_EQ(row->label, label);
  }

  auto refused = c.client().net_dial(b.dial_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(b.conn_count(), 1U);
  EXPECT_EQ(c.conn_count(), 0U);
}

}  // namespace
}  // namespace kyt
