#pragma once
// One broker connection the brain's serving threads share for short
// request/answer exchanges (typing a message into a hosted session), so
// that no exchange pays for a connection of its own. Made on first use,
// used by one thread at a time, made again after a failed exchange.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

// How long one exchange may wait for the broker's answer.
inline constexpr std::chrono::milliseconds kKeptAnswerBound{30000};

class KeptBrokerConnection {
 public:
  // The connection to the broker socket `socket_name` (empty: the daemon's
  // of this data home), its operations waiting at most `answer_bound`.
  explicit KeptBrokerConnection(std::string socket_name, std::chrono::milliseconds answer_bound = kKeptAnswerBound)
      : socket_name_(std::move(socket_name)), answer_bound_(answer_bound) {}

  // Runs `exchange` on the connection while holding it, connecting first
  // when there is none; the connection is dropped, to be made anew at the
  // next use, when `exchange` returns false. False when no connection could
  // be made (`exchange` did not run).
  bool use(const std::function<bool(daemon::BrokerClient& client)>& exchange);

 private:
  std::string socket_name_;
  std::chrono::milliseconds answer_bound_;
  std::mutex mutex_;
  std::optional<daemon::BrokerClient> client_;
};

}  // namespace kyt::brain
