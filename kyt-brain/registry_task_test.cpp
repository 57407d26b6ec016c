/*
 * Checks two parts of the registry task on temporary folders with a fixed clock. The seed rotation
 * tests write a real subnet.json and a real schedule, run the rotation once, then read both files
 * back and compare the emitted lines. The task test gives RegistryTask a scripted advert builder
 * in place of the default one, so a tick yields a known list, which is then encoded per subnet and
 * offered to a peer without any connection.
 */
#include "kyt-brain/registry_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kyt-identity/rotation_pending.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-store/read_text_file.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The clock of these tests; deadlines are written as offsets from it, so real time plays no part.
constexpr std::uint64_t kNow = 5'000'000;

class SeedRotation : public ::testing::Test {
 protected:
  // Each subnet starts at epoch 1, so a single rotation shows as epoch 2 and an untouched one
  // still reads 1.
  SeedRotation() {
    store::SubnetStore subnets;
    for (const char* name : {"lab", "ops", "web"}) EXPECT_TRUE(subnets.create(name));
    EXPECT_TRUE(subnets.save_to(subnet_json()));
  }
  fs::path subnet_json() const { return tmp.path() / "subnet.json"; }
  fs::path pending_json() const { return tmp.path() / "rotation-pending.json"; }
  // An ASSERT in a void helper ends only the helper: after a failed update the calling test goes
  // on with nothing scheduled.
  void schedule(const std::string& subnet, std::uint64_t deadline) {
    ASSERT_TRUE(store::RotationPending::update_at(pending_json(), [&](store::RotationPending& p) {
      p.schedule(subnet, std::vector<std::string>{std::string(64, 'e')}, deadline);
      return true;
    }));
  }
  std::string text(const fs::path& p) const { return store::read_text_file(p).value_or("<none>"); }
  // Loads from disk at each call, so it sees what the rotation saved. A missing subnet gives 0,
  // which no created subnet here has.
  std::uint64_t epoch(const std::string& name) const {
    const auto s = store::SubnetStore::load_from(subnet_json());
    return s.find(name) ? s.find(name)->epoch : 0;
  }
  void rotate() {
    rotate_due_seeds(subnet_json(), pending_json(), kNow, [this](std::string_view l) { lines.emplace_back(l); });
  }

  kyt::testing::TempDir tmp;
  std::vector<std::string> lines;
};

TEST_F(SeedRotation, DueSubnetsRotateInNameOrderAndLeaveTheSchedule) {
  schedule("web", kNow);  // a deadline equal to now is due
  schedule("lab", kNow - 1);
  schedule("ops", kNow + 1);
  // Taken before the rotation, because afterwards this seed must be found as the subnet's previous
  // one.
  const std::string lab_seed = store::SubnetStore::load_from(subnet_json()).find("lab")->seed_hex;
  rotate();
  // web was scheduled before lab, yet lab comes first: the order is by name, not by time of
  // scheduling.
  EXPECT_EQ(lines, (std::vector<std::string>{"SEED_ROTATED:lab:epoch=2 (revoke window closed)",
                                             "SEED_ROTATED:web:epoch=2 (revoke window closed)"}));
  EXPECT_EQ(epoch("ops"), 1u);
  EXPECT_EQ(store::SubnetStore::load_from(subnet_json()).find("lab")->prev_seed_hex, lab_seed);
  const auto left = store::RotationPending::load_from(pending_json());
  EXPECT_EQ(left.subnets.size(), 1u);
  EXPECT_TRUE(left.subnets.contains("ops"));
}

TEST_F(SeedRotation, AnUnknownSubnetIsSkippedAndDroppedWithoutWritingSubnets) {
  schedule("gone", kNow);
  const std::string before = text(subnet_json());
  rotate();
  EXPECT_EQ(lines, std::vector<std::string>{"SEED_ROTATE_SKIP:gone: subnet not found: gone"});
  EXPECT_EQ(text(subnet_json()), before);
  // The entry goes although nothing was rotated; otherwise the same skip line would return at
  // every run.
  EXPECT_TRUE(store::RotationPending::load_from(pending_json()).subnets.empty());
}

// The only deadline lies 10 ms ahead. Both files are compared as whole texts, so a changed field
// or layout would show.
TEST_F(SeedRotation, NothingDueTouchesNeitherFile) {
  schedule("lab", kNow + 10);
  const std::string subnets = text(subnet_json());
  const std::string pending = text(pending_json());
  rotate();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(text(subnet_json()), subnets);
  EXPECT_EQ(text(pending_json()), pending);
}

proto::Instance row_of(const std::string& node) {
  proto::Instance i;
  i.node = node;
  i.epoch = 3;
  return i;
}

TEST(RegistryTaskTest, TickRebuildsTheAdvertsAndExchangesPushOnlyTheirSubnet) {
  kyt::testing::TempDir tmp;
  const PumpPaths paths = PumpPaths::under(tmp.path());
  auto host = std::make_shared<daemon::RegistryHost>(daemon::RegistryHost::Setup{
      .node_id = std::string(64, 'a'),
      .registry_dir = tmp.path() / "registry",
      .epoch_file = tmp.path() / "epoch",
      .node_label = std::nullopt,
      .machine_id = std::nullopt,
      .now_ms = [] { return kNow; },
      .emit = [](std::string_view) {}});
  int built = 0;
  // 30s is the tick period and 300s the eviction age. The builder ignores the host and counts its
  // calls, which shows that one tick builds the list once.
  RegistryTask task(host, paths, 30s, 300s, [] { return kNow; }, [](std::string_view) {},
                    [&](daemon::RegistryHost&) {
                      ++built;
                      return std::vector<wire::RegistryFeedRecord>{
                          wire::RegistryUpdate{"lab", "bob", row_of(std::string(64, 'a'))},
                          wire::NodeLabelUpdate{"ops", std::string(64, 'a'), "alpha", 4},
                          wire::RegistryUpdate{"lab", "eve", row_of(std::string(64, 'a'))}};
                    });
  // Construction builds no adverts; the list is empty until the first tick.
  EXPECT_TRUE(task.adverts().empty());
  task.tick();
  EXPECT_EQ(built, 1);
  const std::string lab = encode_adverts(task.adverts(), "lab");
  // Each advert ends in a newline, so two newlines mean that both lab records came through and the
  // ops one stayed out.
  EXPECT_EQ(std::count(lab.begin(), lab.end(), '\n'), 2);
  EXPECT_NE(lab.find(R"("endpoint_id":"bob")"), std::string::npos);
  EXPECT_EQ(lab.find("alpha"), std::string::npos);
  EXPECT_EQ(encode_adverts(task.adverts(), "ops"),
            R"({"subnet":"ops","node":")" + std::string(64, 'a') + R"(","label":"alpha","epoch":4})" "\n");
  // A subnet without adverts opens no stream (there is no connection here).
  EXPECT_TRUE(task.exchange(PumpCtx{}, "web", std::string(64, 'b'), PumpView{}));
  // lab has adverts, so the exchange needs a stream, and the empty context has no connection to
  // open one on.
  EXPECT_FALSE(task.exchange(PumpCtx{}, "lab", std::string(64, 'b'), PumpView{}));

  EXPECT_FALSE(task.take_nudge());
  fs::create_directories(paths.advertise_now.parent_path());
  // The file's existence is the nudge, so empty content will do. Taking the nudge deletes the
  // file, which makes one file count for one nudge.
  std::ofstream(paths.advertise_now) << "";
  EXPECT_TRUE(task.take_nudge());
  EXPECT_FALSE(fs::exists(paths.advertise_now));
}

}  // namespace
}  // namespace kyt::brain
