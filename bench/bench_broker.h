#pragma once
// An in-process broker for benchmarks: started on `socket_name` with its
// effects journal in the data home, its accept loop on a detached thread.
// A broker that cannot start ends the benchmark. Also the frames a
// benchmark writes to a broker connection and reads from it.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bench/bench_must.h"
#include "kyt-broker/broker_state.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_frame.h"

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

// Writes `record` to `s` as one frame of `kind`; a write that fails shows
// in what the benchmark reads next.
template <class T>
void send(platform::LocalStream& s, std::string kind, const T& record) {
  (void)proto::write_ipc_frame(s, proto::record_envelope(std::move(kind), record));
}

// The next frame of `kind` on `s`, the frames before it skipped; a stream
// that ends first ends the benchmark.
inline proto::Envelope read_kind(platform::LocalStream& s, std::string_view kind) {
  for (;;) {
    auto e = proto::read_ipc_frame(s);
    must(e.has_value(), "read from the broker");
    if (e->kind == kind) return std::move(*e);
  }
}

}  // namespace kyt::bench
