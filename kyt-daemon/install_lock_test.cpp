#include "kyt-daemon/install_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test-support/temp_dir.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;

// Two applies to one install folder take turns: the second says it waits
// and gets the lock only once the first gives it up.
TEST(InstallLock, ASecondHolderWaitsAndSaysSo) {
  testing::TempDir dir;
  const auto exe = dir.write("bin/kyt", "OLD");
  bool first_waited = false;
  auto first = lock_install_folder(exe, [&] { first_waited = true; });
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first_waited);

  std::promise<void> waiting;
  std::atomic<bool> held{false};
  std::thread second([&] {
    auto lock = lock_install_folder(exe, [&] { waiting.set_value(); });
    held = lock.has_value();
  });
  waiting.get_future().wait();
  EXPECT_FALSE(held);
  first->release();
  second.join();
  EXPECT_TRUE(held);

  EXPECT_FALSE(lock_install_folder(dir.path() / "no-such-folder" / "kyt"));
}

}  // namespace
}  // namespace kyt::daemon
