#pragma once
// The brain's connection to the broker socket, tried again while the broker
// may still be opening it: the main loop's connection and each of the stream
// dispatcher's.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

// How often, and how far apart, a connection is tried unless told otherwise.
inline constexpr int kBrokerConnectAttempts = 300;
inline constexpr std::chrono::milliseconds kBrokerConnectPause{10};

struct BrokerConnectRetry {
  int attempts = kBrokerConnectAttempts;
  std::chrono::milliseconds pause = kBrokerConnectPause;
  // Sleeps between attempts; std::this_thread::sleep_for when unset.
  std::function<void(std::chrono::milliseconds)> sleep;
  // With a value, the client has a reader thread and its operations wait at
  // most this long.
  std::optional<std::chrono::milliseconds> read_deadline;
  // With a read deadline: frames the reader queues at most (0: no bound).
  std::size_t reader_queue_bound = 0;
};

// Connects to the broker socket `socket_name` in `runtime_dir` (empty: this
// user's runtime folder), up to `retry.attempts` times with a pause after
// each failure. The last attempt's error after the last failure ("no
// connection attempt made" when no attempt is allowed).
daemon::BrokerResult<daemon::BrokerClient> connect_broker_retrying(std::string_view socket_name,
                                                                   const std::filesystem::path& runtime_dir = {},
                                                                   const BrokerConnectRetry& retry = {});

}  // namespace kyt::brain
