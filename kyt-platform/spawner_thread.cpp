/*
 * Runs queued jobs one at a time, in posting order, on a single detached thread started by the
 * first post. Callers and the loop share only the queue, guarded by the mutex.
 */
#include "kyt-platform/spawner_thread.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kyt::platform {
namespace {

class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: the thread may outlive statics
    return *s;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The lock is released here, so others can post during a long job. A job must not wait for
      // another posted job, which could not start until it returns.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void post_to_spawner(std::function<void()> job) { Spawner::instance().post(std::move(job)); }

}  // namespace kyt::platform
