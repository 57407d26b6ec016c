#include "test-support/test_watchdog.h"

#include "test-support/abort_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kyt::testing {
namespace {

// The running test and its deadline, watched from a thread of its own. It
// is never freed: the thread may still wait on it while the program exits.
class Watch {
 public:
  explicit Watch(std::chrono::seconds bound) : bound_(bound) {
    std::thread([this] { run(); }).detach();
  }

  void started(std::string name) {
    {
      std::lock_guard lock(mutex_);
      name_ = std::move(name);
      deadline_ = std::chrono::steady_clock::now() + bound_;
      running_ = true;
      ++test_;
    }
    changed_.notify_all();
  }

  void ended() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return running_; });
      const std::uint64_t test = test_;
      if (!changed_.wait_until(lock, deadline_, [this, test] { return !running_ || test_ != test; })) {
        const std::string line = "TIMEOUT " + name_ + "\n";
        // Straight to the descriptor: the test's own thread may hold the
        // stream's lock.
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        // The daemons and namespaces of the test go before the program does.
        lock.unlock();
        run_abort_cleanups();
        std::abort();
      }
    }
  }

  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool running_ = false;
  std::uint64_t test_ = 0;
};

// Tells the watch when each test starts and ends (the framework owns and
// deletes the listener).
class WatchdogListener : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(Watch* watch) : watch_(watch) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    watch_->started(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watch_->ended(); }

 private:
  Watch* watch_;
};

}  // namespace

std::optional<std::chrono::seconds> test_bound_from(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultTestBound;
  long long seconds = 0;
  const char* end = value + std::strlen(value);
  auto [at, ec] = std::from_chars(value, end, seconds);
  if (ec != std::errc() || at != end || seconds < 0) return kDefaultTestBound;
  if (seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

void install_test_watchdog() {
  const auto bound = test_bound_from(std::getenv("KYT_TEST_TIMEOUT"));
  if (!bound) return;
  static Watch* const watch = new Watch(*bound);
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(watch));
}

}  // namespace kyt::testing
