#pragma once
// An in-process broker for benchmarks: started on `socket_name` with its
// effects journal in the data home, its accept loop on a detached thread.
// A broker that cannot start ends the benchmark.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kyt-broker/broker_state.h"

namespace kyt::bench {

inline std::shared_ptr<daemon::BrokerState> start_bench_broker(const std::filesystem::path& root,
                                                                std::string socket_name) {
  auto broker = daemon::start_broker(std::move(socket_name), root / "home" / "daemon-effects.log", nullptr, 4096);
  if (!broker) {
    fmt::print(stderr, "start_broker: {}\n", broker.error().message());
    std::abort();
  }
  std::thread(daemon::broker_accept_loop, *broker).detach();
  return *broker;
}

}  // namespace kyt::bench
