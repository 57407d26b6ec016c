#pragma once
// The two halves of a reliable byte stream as the pairing codec uses them
// (a QUIC stream in a ceremony, an in-memory pipe in tests). Errors are the
// transport's own texts.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <string>

namespace kyt::pairing {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte, or fails with the transport's error text.
  virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the sending side: the peer reads the end after the bytes written.
  virtual std::expected<void, std::string> finish() = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely, or fails (the stream ended first, or broke).
  virtual std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) = 0;
};

// One direction of an in-memory stream; a reader waits for bytes until the
// writer finishes it.
class MemoryPipe final : public ByteSink, public ByteSource {
 public:
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (finished_) return std::unexpected(std::string("stream already finished"));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
    return {};
  }
  std::expected<void, std::string> finish() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    return {};
  }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || buffer_.size() >= out.size(); });
    if (buffer_.size() < out.size()) {
      buffer_.clear();
      return std::unexpected(std::string("stream finished early"));
    }
    for (auto& b : out) {
      b = buffer_.front();
      buffer_.pop_front();
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> buffer_;
  bool finished_ = false;
};

}  // namespace kyt::pairing
