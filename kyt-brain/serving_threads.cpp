/*
 * Reuses threads and their broker connections across streams. A job goes to an idle thread through
 * the queue or starts a new thread, and each thread owns one ServingConnection that it passes to
 * every job it runs. The job calls take() for a checked client and release() when done. The queue,
 * the counts and the closing flag are guarded by one mutex, in a state that each thread co-owns.
 */
#include "kyt-brain/serving_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "kyt-proto/ipc_kinds.h"

namespace kyt::brain {

ServingConnection::ServingConnection(Connect connect, std::size_t max_streams, std::chrono::milliseconds probe_bound)
    : connect_(std::move(connect)), max_streams_(max_streams), probe_bound_(probe_bound) {}

bool ServingConnection::answers() {
  if (auto sent = client_->send(proto::kind::net_status); !sent) return false;
  const auto until = std::chrono::steady_clock::now() + probe_bound_;
  for (;;) {
    auto event = client_->read_event(until);
    if (!event) return false;
    if (std::holds_alternative<proto::NetStatusReply>(*event)) return true;
  }
}

daemon::BrokerResult<daemon::BrokerClient*> ServingConnection::take() {
  // The count is tested first, so a spent connection is dropped without a probe. With a maximum of
  // 3, the fourth take() connects anew.
  if (client_ && (served_ >= max_streams_ || !answers())) client_.reset();
  if (!client_) {
    auto made = connect_();
    if (!made) return std::unexpected(std::move(made.error()));
    client_.emplace(std::move(*made));
    served_ = 0;
  }
  ++served_;
  return &*client_;
}

void ServingConnection::release(bool reusable) {
  if (!reusable) client_.reset();
}

struct ServingThreads::State {
  Setup setup;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ServingJob> jobs;
  std::size_t threads = 0;  // kept threads running
  std::size_t idle = 0;     // of them, waiting for a job
  bool closing = false;

  // One kept thread: `job`, then the jobs handed to it, until it was idle
  // for the set time or its owner went away.
  static void run(const std::shared_ptr<State>& self, ServingJob job) {
    ServingConnection connection(self->setup.connect, self->setup.streams_per_connection, self->setup.probe_bound);
    for (;;) {
      job(connection);
      // Frees whatever the finished job captured now, not after a wait that may last the whole
      // idle time.
      job = nullptr;
      std::unique_lock lock(self->mutex);
      ++self->idle;
      if (self->setup.went_idle) self->setup.went_idle();
      const bool woken = self->ready.wait_for(lock, self->setup.idle_end,
                                              [&] { return !self->jobs.empty() || self->closing; });
      --self->idle;
      // Jobs still queued at closing are run first: the thread ends on a timeout, or when woken
      // with an empty queue.
      if (!woken || self->jobs.empty()) {
        --self->threads;
        return;
      }
      job = std::move(self->jobs.front());
      self->jobs.pop_front();
    }
  }
};

ServingThreads::ServingThreads(Setup setup) : state_(std::make_shared<State>()) { state_->setup = std::move(setup); }

ServingThreads::~ServingThreads() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->ready.notify_all();
}

ServingThreads::Handed ServingThreads::hand(ServingJob job) {
  std::unique_lock lock(state_->mutex);
  if (state_->closing) return Handed::Busy;
  // An idle thread not yet spoken for by a queued job takes it.
  if (state_->idle > state_->jobs.size()) {
    // A woken thread counts as idle until it gets the lock, so queued jobs are set against idle
    // threads. With 2 idle and 1 queued, one is free; with 1 and 1, none is.
    state_->jobs.push_back(std::move(job));
    state_->ready.notify_one();
    return Handed::Taken;
  }
  if (state_->threads >= state_->setup.max_threads) return Handed::Busy;
  // Counted before the lock is dropped, so concurrent callers cannot start more than max_threads;
  // a refused start takes it back below.
  ++state_->threads;
  lock.unlock();
  auto started = state_->setup.start_thread(
      [state = state_, job = std::move(job)]() mutable { State::run(state, std::move(job)); });
  if (started) return Handed::Taken;
  lock.lock();
  --state_->threads;
  return Handed::Refused;
}

}  // namespace kyt::brain
