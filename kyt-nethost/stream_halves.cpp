/*
 * Gives QUIC streams and in-process pipes the same pair of halves, so callers read and write
 * either alike. The QUIC halves forward to one shared stream and turn its failures into this
 * module's error. The pipe halves meet in a `Pipe`, a bounded byte queue for one direction: the
 * writer waits for room, the reader for bytes or the end, and each wakes the other under the same
 * mutex. Dropping a pipe half is a signal too: the reader then sees the end, or the writer fails.
 */
#include "kyt-nethost/stream_halves.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kyt::daemon {
namespace {

// A stream's failure text as this module's error; "timed out" keeps its kind.
std::unexpected<NetHostError> stream_failure(std::string text) {
  // The match is on the exact text, which `PipeSend::write` relies on for its own timeouts; the
  // kind is settled before the text is moved out.
  const auto kind = text == "timed out" ? NetHostError::Kind::TimedOut : NetHostError::Kind::Other;
  return std::unexpected(NetHostError{kind, std::move(text)});
}

class QuicSend : public SendHalf {
 public:
  explicit QuicSend(std::shared_ptr<net::Stream> s) : s_(std::move(s)) {}
  std::expected<void, NetHostError> write(std::span<const std::uint8_t> bytes, net::Deadline deadline) override {
    if (auto wrote = s_->write(bytes, deadline); !wrote) return stream_failure(std::move(wrote.error().text));
    return {};
  }
  std::expected<void, NetHostError> write_owned(std::vector<std::uint8_t> bytes, net::Deadline deadline) override {
    if (auto wrote = s_->write(std::move(bytes), deadline); !wrote) return stream_failure(std::move(wrote.error().text));
    return {};
  }
  std::expected<void, NetHostError> finish() override {
    if (auto done = s_->finish(); !done) return stream_failure(std::move(done.error().text));
    return {};
  }
  std::expected<void, NetHostError> write_last(std::span<const std::uint8_t> bytes, net::Deadline deadline) override {
    // One call hands the stream both the bytes and the end, where the base class would make a
    // `write` and then a `finish`.
    if (auto wrote = s_->write_last(bytes, deadline); !wrote) return stream_failure(std::move(wrote.error().text));
    return {};
  }
  std::expected<void, NetHostError> write_last_owned(std::vector<std::uint8_t> bytes, net::Deadline deadline) override {
    if (auto wrote = s_->write_last(std::move(bytes), deadline); !wrote)
      return stream_failure(std::move(wrote.error().text));
    return {};
  }

 private:
  std::shared_ptr<net::Stream> s_;
};

class QuicRecv : public RecvHalf {
 public:
  explicit QuicRecv(std::shared_ptr<net::Stream> s) : s_(std::move(s)) {}
  std::expected<std::optional<std::size_t>, NetHostError> read(std::span<std::uint8_t> buf,
                                                               net::Deadline deadline) override {
    auto n = s_->read(buf, deadline);
    if (n) return *n;
    // The clock, not the error text, decides here: a read that fails once the deadline has passed
    // is reported as nothing having come.
    if (net::Clock::now() >= deadline) return std::nullopt;
    return stream_failure(std::move(n.error().text));
  }

 private:
  std::shared_ptr<net::Stream> s_;
};

// One direction of a pipe pair.
struct Pipe {
  std::mutex mu;
  // Reader and writer wait on this one variable for different conditions, so every change is
  // announced with `notify_all`.
  std::condition_variable cv;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity = PIPE_BUFFER;
  bool finished = false;     // the writer ended it
  bool reader_gone = false;  // writes fail
};

class PipeSend : public SendHalf {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeSend() override {
    // A writer that goes away ends the direction, as a dropped stream does.
    std::lock_guard lock(p_->mu);
    p_->finished = true;
    p_->cv.notify_all();
  }
  std::expected<void, NetHostError> write(std::span<const std::uint8_t> bytes, net::Deadline deadline) override {
    std::unique_lock lock(p_->mu);
    while (!bytes.empty()) {
      if (p_->finished) return stream_failure("stream already finished");
      if (p_->reader_gone) return stream_failure("broken pipe");
      // A piece that fits the pipe goes in whole or, past the deadline, not
      // at all (a held sender offers it again).
      const std::size_t want = std::min(bytes.size(), p_->capacity);
      // With a capacity of 4, ten bytes go in as 4, 4 and 2, the first two each waiting for an
      // empty pipe. If a later piece times out, the earlier ones stay queued. Room that is already
      // there is used even past the deadline, as the condition is checked before the clock
      // matters.
      if (!p_->cv.wait_until(lock, deadline,
                             [&] { return p_->capacity - p_->bytes.size() >= want || p_->reader_gone; }))
        return stream_failure("timed out");
      // Back to the top of the loop, where the missing reader becomes the error.
      if (p_->reader_gone) continue;
      const std::size_t n = std::min(bytes.size(), p_->capacity - p_->bytes.size());
      p_->bytes.insert(p_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      p_->cv.notify_all();
    }
    return {};
  }
  std::expected<void, NetHostError> finish() override {
    std::lock_guard lock(p_->mu);
    if (p_->finished) return stream_failure("stream already finished");
    p_->finished = true;
    p_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeRecv : public RecvHalf {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeRecv() override {
    std::lock_guard lock(p_->mu);
    p_->reader_gone = true;
    p_->cv.notify_all();
  }
  std::expected<std::optional<std::size_t>, NetHostError> read(std::span<std::uint8_t> buf,
                                                               net::Deadline deadline) override {
    std::unique_lock lock(p_->mu);
    // Bytes queued before the end are still handed out first, since `finished` only stops the
    // waiting.
    if (!p_->cv.wait_until(lock, deadline, [&] { return !p_->bytes.empty() || p_->finished; })) return std::nullopt;
    const std::size_t n = std::min(buf.size(), p_->bytes.size());
    std::copy_n(p_->bytes.begin(), n, buf.begin());
    p_->bytes.erase(p_->bytes.begin(), p_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    p_->cv.notify_all();
    return n;  // 0 only once finished and empty
  }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace

StreamHalves quic_stream_halves(std::shared_ptr<net::Stream> stream) {
  return {std::make_shared<QuicSend>(stream), std::make_shared<QuicRecv>(stream)};
}

std::pair<StreamHalves, StreamHalves> pipe_pair(std::size_t capacity) {
  // Each pipe is named for its direction: `ab` is written by the first end and read by the second,
  // `ba` the reverse. The capacity is set before any half exists, so it needs no lock.
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  ab->capacity = ba->capacity = capacity;
  StreamHalves a{std::make_shared<PipeSend>(ab), std::make_shared<PipeRecv>(ba)};
  StreamHalves b{std::make_shared<PipeSend>(ba), std::make_shared<PipeRecv>(ab)};
  return {std::move(a), std::move(b)};
}

}  // namespace kyt::daemon
