/*
 * Checks the task list of make_pump_tasks without and with an installed release-pull maker, on
 * paths inside a temporary folder; no pump thread is started.
 */
#include "kyt-brain/pump_start.h"

#include <gtest/gtest.h>

#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

// The release-pull task stands in for the self-update's.
struct ReleasePullDouble : PumpTask {
  explicit ReleasePullDouble(std::chrono::milliseconds every) : every(every) {}
  std::chrono::milliseconds period() const override { return every; }
  PumpResult exchange(const PumpCtx&, std::string_view, std::string_view, const PumpView&) override { return {}; }
  std::chrono::milliseconds every;
};

TEST(PumpTasks, TheReleasePullTaskComesFourthOnceTheSelfUpdateProvidesIt) {
  kyt::testing::TempDir tmp;
  const PumpPaths paths = PumpPaths::under(tmp.path());
  store::DaemonConfig config;
  // The two periods tell the tasks apart: 1,000 ms marks the registry task at index 0, and 7,000
  // ms marks the double at index 3.
  config.registry_pump_period_ms = std::chrono::milliseconds(1'000);
  config.update_check_period_ms = std::chrono::milliseconds(7'000);
  auto host = std::make_shared<daemon::RegistryHost>(daemon::RegistryHost::Setup{
      .node_id = std::string(64, 'a'),
      .registry_dir = tmp.path() / "registry",
      .epoch_file = tmp.path() / "epoch",
      .node_label = std::nullopt,
      .machine_id = std::nullopt,
      .now_ms = {},
      .emit = [](std::string_view) {}});
  auto three = make_pump_tasks(host, paths, config);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]->period(), std::chrono::milliseconds(1'000));

  set_release_pull_task_maker([](const PumpPaths&, const store::DaemonConfig& c) {
    return std::make_unique<ReleasePullDouble>(c.update_check_period_ms);
  });
  auto four = make_pump_tasks(host, paths, config);
  // The maker is global to the process. It is cleared before the assertions because a failing
  // ASSERT returns at once and would leave the double installed for later tests.
  set_release_pull_task_maker({});
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[3]->period(), std::chrono::milliseconds(7'000));
}

}  // namespace
}  // namespace kyt::brain
