// Delivery to a listener of this machine: where its address comes from.
#include "kyt-delivery/agent_delivery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "kyt-delivery/agent_listener.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

class ListenerLookupTest : public kyt::testing::KytTest {};

// The pid of a process that has ended (reaped, so it is not running).
std::uint32_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// The registry's answer: a running listener's address; nothing, and no
// registry file made, when there is no registry; a row whose process has
// ended is swept and gives nothing.
TEST_F(ListenerLookupTest, LiveListenerAddressComesFromTheRegistryRowOfARunningProcess) {
  auto env = kyt.enter();
  const auto dir = kyt.kyt_home() / "ulkery";
  EXPECT_EQ(live_listener_address("alpha", dir), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / ".registry"));

  auto listener = AgentListener::bind("alpha", 50, dir);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(live_listener_address("alpha", dir), listener->address());
  EXPECT_EQ(live_listener_address("beta", dir), std::nullopt);

  auto db = store::open_registry(dir);
  ASSERT_TRUE(db);
  auto s = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES ('gone', '127.0.0.1:9', ?1, '0')");
  ASSERT_TRUE(s && s->bind(1, static_cast<std::int64_t>(ended_pid())) && s->run());
  EXPECT_EQ(live_listener_address("gone", dir), std::nullopt);
  EXPECT_EQ(store::AgentRegistry::row_of("gone", dir), std::nullopt);
}

// A caller that has read the registry already is taken at its word: the
// address it found is tried without a registry, and "none found" tries no
// listener even when one is registered.
TEST_F(ListenerLookupTest, DeliveryUsesTheCallersLookupInsteadOfReadingTheRegistry) {
  auto env = kyt.enter();
  const auto dir = kyt.kyt_home() / "ulkery";
  auto listener = AgentListener::bind("alpha", 50, dir);
  ASSERT_TRUE(listener) << listener.error();

  std::optional<DeliveryResult> found;
  std::thread sender([&] {
    found = deliver("alpha", {"scout", "one"},
                    {.registry_dir = kyt.kyt_home() / "no-registry",
                     .listener = ListenerLookup{listener->address()},
                     .store = StoreRule::Never});
  });
  std::optional<ReceivedFrame> frame;
  for (int i = 0; i < 40 && !frame; ++i) frame = listener->accept_one_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->message(), (AgentMessage{"scout", "one"}));
  frame->acknowledge();
  sender.join();
  EXPECT_EQ(found, DeliveryResult(LocalDelivery::Delivered));

  const DeliveryResult none = deliver(
      "alpha", {"scout", "two"}, {.registry_dir = dir, .listener = ListenerLookup{}, .store = StoreRule::Never});
  EXPECT_EQ(none, DeliveryResult(LocalDelivery::NotReached));
  EXPECT_FALSE(listener->accept_one_frame());
}

// A message is stored only into a perch that is there, whatever the check
// asked for: with none (never made, or purged), every store rule that
// would store says NoPerch and nothing of the id is made.
TEST_F(ListenerLookupTest, NothingIsStoredIntoAPerchThatIsNotThere) {
  auto env = kyt.enter();
  std::filesystem::create_directories(kyt.kyt_home() / "ulkery");
  for (const PerchCheck check : {PerchCheck::None, PerchCheck::BeforeStore}) {
    const DeliveryResult r = deliver("ghost", {"scout", "one"},
                                     {.registry_dir = kyt.kyt_home() / "ulkery", .perch = check});
    EXPECT_EQ(r, DeliveryResult(LocalDelivery::NoPerch)) << static_cast<int>(check);
    EXPECT_FALSE(std::filesystem::exists(store::perch_dir("ghost")));
  }
}

}  // namespace
}  // namespace kyt::daemon
