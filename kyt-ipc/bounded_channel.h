#pragma once
// A bounded first-in first-out channel between threads: senders offer
// without waiting, the one receiver waits. Dropping the sender closes the
// channel; the receiver still gets everything queued before it sees the
// close. Dropping the receiver makes later offers fail as closed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kyt::daemon {

enum class Offer { Accepted, Full, Closed };

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // Queues `value` without waiting. Full when the channel holds its
  // capacity, Closed when the receiver is gone (the value is dropped then).
  Offer try_send(T value) {
    if (!core_) return Offer::Closed;
    {
      std::lock_guard lock(core_->mu);
      if (core_->receiver_gone) return Offer::Closed;
      if (core_->queue.size() >= core_->capacity) return Offer::Full;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return Offer::Accepted;
  }

  // Closes the channel now (the destructor does it too).
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      core_->sender_gone = true;
    }
    core_->ready.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->receiver_gone = true;
    core_->queue.clear();
  }

  // Waits for the next value; nullopt once the sender is gone and the queue
  // is empty.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->sender_gone; });
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

  enum class Wait { Value, Timeout, Closed };
  // Waits for the next value until `deadline`: Value (stored in `out`),
  // Timeout, or Closed once the sender is gone and the queue is empty.
  template <class TimePoint>
  Wait recv_until(TimePoint deadline, std::optional<T>& out) {
    std::unique_lock lock(core_->mu);
    if (!core_->ready.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->sender_gone; })) {
      return Wait::Timeout;
    }
    if (core_->queue.empty()) return Wait::Closed;
    out.emplace(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return Wait::Value;
  }

  // Refuses every later offer (as Closed) and hands back what is queued.
  std::deque<T> close_and_take() {
    std::lock_guard lock(core_->mu);
    core_->receiver_gone = true;
    return std::exchange(core_->queue, {});
  }

  // Drops every value queued now, without waiting.
  void discard_queued() {
    std::lock_guard lock(core_->mu);
    core_->queue.clear();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace kyt::daemon
