#pragma once
// The loopback TCP listener through which an agent on this machine receives
// messages. Its address is recorded under the agent's id in ulkery/.registry;
// a sender connects, writes one frame and waits for the ack byte.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kyt-daemon/agent_frame.h"

namespace kyt::daemon {

// How long an accepted connection may take to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadDeadline{2000};

// One frame taken from a connection that is still open. acknowledge() tells
// the sender the message was taken; dropping it without acknowledging makes
// the sender keep the message (it spools it).
class ReceivedFrame {
 public:
  ReceivedFrame(AgentMessage message, int fd) : message_(std::move(message)), fd_(fd) {}
  ReceivedFrame(ReceivedFrame&& other) noexcept;
  ReceivedFrame& operator=(ReceivedFrame&& other) noexcept;
  ReceivedFrame(const ReceivedFrame&) = delete;
  ~ReceivedFrame();

  const AgentMessage& message() const { return message_; }
  // Writes the ack byte and closes the connection; true when it was written.
  bool acknowledge();

 private:
  AgentMessage message_;
  int fd_ = -1;
};

class AgentListener {
 public:
  // Binds 127.0.0.1 on a free port, listens and records the address for `id`
  // in the registry of `registry_dir`. The listener, or "Failed to bind TCP
  // listener: {}", "Failed to get local address: {}" or "Failed to register
  // address: {}".
  static std::expected<AgentListener, std::string> bind(std::string id, std::uint32_t poll_timeout_ms,
                                                        std::filesystem::path registry_dir);
  // bind with the duration in whole milliseconds, saturated at 2^31-1.
  static std::expected<AgentListener, std::string> bind_for(std::string id,
                                                            std::chrono::nanoseconds timeout,
                                                            std::filesystem::path registry_dir);
  // The poll time-out bind_for would use for `timeout`.
  static std::uint32_t poll_ms_for(std::chrono::nanoseconds timeout);

  AgentListener(AgentListener&& other) noexcept;
  AgentListener& operator=(AgentListener&&) = delete;
  AgentListener(const AgentListener&) = delete;
  // Removes the registry row (when it still names this listener) and closes.
  ~AgentListener();

  // Waits up to the poll time-out for a connection and reads one frame from
  // it (at most kFrameReadDeadline). nullopt on time-out, a bad frame, or a
  // connection the sender has already reset (it is closed without an ack).
  std::optional<ReceivedFrame> accept_one_frame();

  // Deletes this listener's registry row unless already done, and only while
  // the row still holds this listener's address (a newer listener of the
  // same id keeps its row).
  void unregister();

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  std::uint32_t poll_timeout_ms() const { return poll_timeout_ms_; }

 private:
  AgentListener(std::string id, std::filesystem::path dir, std::uint32_t poll, int fd,
                std::string address)
      : id_(std::move(id)), registry_dir_(std::move(dir)), poll_timeout_ms_(poll), fd_(fd),
        address_(std::move(address)) {}

  std::string id_;
  std::filesystem::path registry_dir_;
  std::uint32_t poll_timeout_ms_ = 200;
  int fd_ = -1;
  std::string address_;
  bool removed_ = false;
};

}  // namespace kyt::daemon
