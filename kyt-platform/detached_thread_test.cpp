#include "kyt-platform/detached_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "test-support/eventually.h"

namespace kyt::platform {
namespace {

// The count holds a body from its start until it returned and what it
// captured is gone, so the program entry never destroys statics under it.
TEST(DetachedThread, CountsABodyUntilItHasReturnedAndReleasedWhatItHolds) {
  const std::size_t before = detached_threads_running();
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(start_detached_thread([released, held = std::move(held)] { released.wait(); }));
  EXPECT_EQ(detached_threads_running(), before + 1);
  go.set_value();
  EXPECT_TRUE(testing::eventually([&] { return detached_threads_running() == before; }));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kyt::platform
