// The sending side of one wide-area message over the local broker socket,
// without the network: the message client opens a stream, writes the
// record, subscribes and reads the reply from a stand-in broker that
// answers at once. items_per_second is messages per second; the time per
// message is this node's own share of a remote send (the network and the
// receiving node come on top).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_exit_steps.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_net_records.h"
#include "kyt-remote/stream_clients.h"

namespace {

using namespace kyt;

// Removed at the end, or when the program ends first.
struct RuntimeDir {
  RuntimeDir() {
    char tmpl[] = "/tmp/kyt-wan-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    removal = bench::scoped_removal(path);
  }
  std::filesystem::path path;
  bench::ExitStep removal;
};

// Answers "net-stream-open" with a new stream and "net-stream-subscribe"
// with a "delivered" reply and the end of the stream.
void serve(platform::LocalStream conn) {
  if (!proto::read_hello(conn, proto::Role::Brain)) return;
  const std::string reply = "{\"outcome\":\"delivered\"}\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  std::uint64_t next_stream = 1;
  for (;;) {
    auto frame = proto::read_ipc_frame(conn);
    if (!frame) return;
    if (frame->kind == proto::kind::net_stream_open) {
      (void)proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::net_stream_opened),
                                                                proto::NetStreamOpened{next_stream++, 7, {}, true}));
    } else if (frame->kind == proto::kind::net_stream_subscribe) {
      auto sub = proto::read_payload<proto::NetStreamSubscribeReq>(frame->payload);
      (void)proto::write_ipc_frame(conn, proto::net_stream_data_envelope(sub->stream_id, 0, bytes));
      (void)proto::write_ipc_frame(conn, proto::record_envelope(std::string(proto::kind::net_stream_eof),
                                                                proto::NetStreamEof{sub->stream_id, 1}));
    }
  }
}

void BM_WanMessageExchange(benchmark::State& state) {
  RuntimeDir dir;
  auto listener = platform::listen_local_socket_in(dir.path, "broker.sock");
  if (!listener) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread server([&] {
    if (auto conn = listener->accept()) serve(std::move(*conn));
  });
  {
    auto client = daemon::BrokerClient::connect_in(dir.path, "broker.sock");
    if (!client) {
      state.SkipWithError("cannot connect");
    } else {
      const wire::WanMessage message{"bob", "carol", "a short message body", "node:cli:1"};
      for (auto _ : state) {
        auto outcome = remote::exchange_wan_message(*client, 7, message, std::nullopt);
        if (!outcome || *outcome != remote::WanOutcome::Delivered) {
          state.SkipWithError("exchange failed");
          break;
        }
      }
      state.SetItemsProcessed(state.iterations());
    }
  }
  server.join();
}
BENCHMARK(BM_WanMessageExchange)->UseRealTime();

}  // namespace
