// The pairing host of a running daemon: a daemon that holds a subnet keeps
// a meet endpoint for it, and its pairing operations run (no longer "net
// disabled"). The daemon runs in a private network namespace.
#include <gtest/gtest.h>

#include <thread>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

class PairingDaemon : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    store::SubnetStore s;
    std::array<std::uint8_t, 20> seed{};
    seed.fill(0x21);
    ASSERT_TRUE(s.insert_seeded("home", seed, 1));
    std::filesystem::create_directories(kyt.kyt_home() / "identity");
    ASSERT_TRUE(s.save_to(kyt.kyt_home() / "identity" / "subnet.json"));
    start_daemon({"COMPUTERNAME=pair-member"});
  }
};

TEST_F(PairingDaemon, KeepsAMeetEndpointForItsSubnetAndRunsPairingOperations) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log().find("PAIR_MEET_UP:home step=") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log().find("PAIR_MEET_UP:home step="), std::string::npos) << log();

  auto c = daemon::BrokerClient::connect_with_reader_in(kyt.runtime_dir() / "kyt",
                                                        proto::socket_names_for(kyt.kyt_home()).broker,
                                                        std::chrono::seconds(30));
  ASSERT_TRUE(c) << c.error().message;
  // A name no subnet may carry is refused before anything is dialled.
  auto r = c->pair_join(proto::PairJoinReq{"../etc", "123456", std::nullopt});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->klass, std::optional<std::string>("other"));
  EXPECT_TRUE(r->detail.starts_with("invalid subnet name")) << r->detail;
}

}  // namespace
}  // namespace kyt
