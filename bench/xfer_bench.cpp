// File transfers between two running daemons on loopback, driven as a peer
// drives them: a client of the first daemon pushes a file into the second
// daemon's transfers folder and fetches it back over one stream each, next
// to the same bytes over a plain TCP loopback connection and through `cat`
// on pipes, in the same run. The size is KYT_XFER_BENCH_MIB MiB (256 by
// default). Counters: a_peak_rss_mib and b_peak_rss_mib, each daemon's peak
// resident size (its processes summed) after the transfer.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "bench/bench_daemon_home.h"
#include "kyt-ipc/frame_allocator.h"
#include "kyt-codec/base64.h"
#include "kyt-json/ndjson.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/bulk_records.h"

namespace {

using namespace kyt;
using namespace std::chrono_literals;

// This program's clients stand in for kyt's own, whose entry keeps large
// frames on the heap.
const bool kFramesOnHeap = (daemon::keep_large_frames_on_heap(), true);
using bench::DaemonPair;

// Both the transfers and the two baselines move their data in pieces of this size. 65536 bytes is
// one more than a multiple of three, so the base64 form of a full piece is 87384 characters and
// ends in padding.
constexpr std::size_t kChunk = 64 << 10;

// The shift turns MiB into bytes: 256 << 20 is 268435456. Whole MiB are multiples of kChunk, so
// the push loop lands exactly on the total and needs no shorter last chunk.
std::uint64_t total_bytes() {
  const char* mib = std::getenv("KYT_XFER_BENCH_MIB");
  return (mib ? std::stoull(mib) : 256) << 20;
}

// Both transfer benchmarks share this one pair, made on the first call, which is how the fetch
// finds the file that the push left behind.
DaemonPair& pair() {
  static DaemonPair p;
  // Runs once, after the pair is built. If the pair already failed, the test short-circuits and no
  // command is run; a failed command is stored in the pair's error, so every later caller skips as
  // well.
  static bool perch = !p.error.empty() || p.b.kyt({"ready", "bob", "--once"}) == 0;
  if (!perch && p.error.empty()) p.error = "could not make the perch bob";
  return p;
}

// Called after the timed loop, so reading the sizes costs no measured time. The division turns KiB
// into MiB: 51200 gives 50.
void report_rss(benchmark::State& state, DaemonPair& p) {
  state.counters["a_peak_rss_mib"] = static_cast<double>(bench::peak_rss_kib(p.a.pid())) / 1024.0;
  state.counters["b_peak_rss_mib"] = static_cast<double>(bench::peak_rss_kib(p.b.pid())) / 1024.0;
}

void BM_XferPush(benchmark::State& state) {
  DaemonPair& p = pair();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const std::uint64_t total = total_bytes();
  // The payload is encoded once, before the loop, so the timing covers wrapping it in records but
  // not the base64 work.
  const std::string piece(kChunk, 'x');
  const std::string data_b64 = proto::base64_encode(piece);
  daemon::BrokerClient c = p.a.client();
  int round = 0;
  for (auto _ : state) {
    // Each iteration has its own transfer id, while the file name stays the same.
    const std::string id = "push-" + std::to_string(round++);
    auto opened = c.net_stream_open(p.conn);
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    const std::uint64_t stream = opened->stream_id;
    (void)remote::send_on_stream(c, stream, json::ndjson_encode(wire::XferRecord{wire::XferPush{"bench.bin", total, id, "bob"}}), false);
    // The offset counts raw bytes, not base64 characters. At 256 MiB this sends 4096 chunks.
    for (std::uint64_t at = 0; at < total; at += kChunk) {
      const std::string line = json::ndjson_encode(wire::XferRecord{wire::XferChunk{id, at, data_b64}});
      if (auto sent = remote::send_on_stream(c, stream, line, false); !sent)
        return state.SkipWithError(sent.error().message.c_str());
    }
    (void)remote::send_on_stream(c, stream, json::ndjson_encode(wire::XferRecord{wire::XferDone{id, total}}), true);
    (void)c.net_stream_subscribe(stream, 0);
    std::string answer;
    // The answer may come in parts, so they are gathered until a newline completes the record.
    auto end = remote::read_stream_answer(c, stream, 600s, [&](std::string_view chunk) {
      answer.append(chunk);
      return answer.find('\n') != std::string::npos;
    });
    if (!end || answer.find("\"done\"") == std::string::npos)
      return state.SkipWithError(("push not committed: " + answer).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  report_rss(state, p);
}
// Real time is used because much of the work happens in the daemons, which this process's own CPU
// time would miss.
BENCHMARK(BM_XferPush)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_XferFetch(benchmark::State& state) {
  DaemonPair& p = pair();
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const std::uint64_t total = total_bytes();
  if (std::filesystem::file_size(p.b.home() / "transfers" / "bench.bin") != total)
    return state.SkipWithError("run BM_XferPush first");
  daemon::BrokerClient c = p.a.client();
  for (auto _ : state) {
    auto opened = c.net_stream_open(p.conn);
    if (!opened) return state.SkipWithError(opened.error().message.c_str());
    const std::uint64_t stream = opened->stream_id;
    (void)remote::send_on_stream(c, stream, json::ndjson_encode(wire::XferRecord{wire::XferFetch{"bench.bin", "f", "bob"}}), true);
    (void)c.net_stream_subscribe(stream, 0);
    // Lives outside the callback so that parsing can carry on across chunk boundaries.
    json::NdjsonReader<wire::XferRecord> reader;
    std::uint64_t got = 0;
    bool done = false;
    auto end = remote::read_stream_answer(c, stream, 600s, [&](std::string_view chunk) {
      for (wire::XferRecord& r : reader.feed(chunk)) {
        // Four base64 characters count as three bytes, padding included. A 65536-byte piece
        // arrives as 87384 characters and counts as 65538, so the sum may exceed the total and is
        // not compared for equality.
        if (auto* piece = std::get_if<wire::XferChunk>(&r)) got += piece->data_b64.size() / 4 * 3;
        if (std::holds_alternative<wire::XferDone>(r)) done = true;
      }
      return done;
    });
    if (!end || !done || got < total) return state.SkipWithError("fetch incomplete");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  report_rss(state, p);
}
BENCHMARK(BM_XferFetch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes over one TCP connection on the loopback.
void BM_TcpLoopbackCopy(benchmark::State& state) {
  const std::uint64_t total = total_bytes();
  for (auto _ : state) {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it into
    // addr for the connect below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return state.SkipWithError("no loopback socket");
    // Reading needs its own thread: once the socket buffers fill, the writes below block until
    // someone drains them.
    std::thread reader([&] {
      platform::UniqueFd in(::accept(listener.get(), nullptr, nullptr));
      std::vector<char> buffer(kChunk);
      for (std::uint64_t got = 0; got < total;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
    });
    platform::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    (void)::connect(out.get(), reinterpret_cast<sockaddr*>(&addr), len);
    const std::string piece(kChunk, 'x');
    for (std::uint64_t sent = 0; sent < total;) {
      const ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n <= 0) break;
      // A short write needs no offset into the piece, because all its bytes are the same.
      sent += static_cast<std::uint64_t>(n);
    }
    // Closing before the join gives the reader an end of file if the writes stopped early;
    // otherwise it could wait in read forever.
    out.reset();
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_TcpLoopbackCopy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes written into `cat` on one pipe and read back from another.
void BM_CatThroughPipes(benchmark::State& state) {
  const std::uint64_t total = total_bytes();
  for (auto _ : state) {
    int to_cat[2], from_cat[2];
    // Close-on-exec keeps the parent's pipe ends out of cat. If cat inherited the write end of its
    // own input, it would never see end of file. The dup2 actions below leave descriptors 0 and 1
    // open in the child.
    if (::pipe2(to_cat, O_CLOEXEC) != 0 || ::pipe2(from_cat, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_cat[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_cat[1], 1);
    char cat[] = "/bin/cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, cat, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_cat[0]);
    ::close(from_cat[1]);
    if (spawned != 0) return state.SkipWithError("cannot run cat");
    // Pipes hold little, so writing and reading in one thread would deadlock once both were full.
    // The writer closes its end when finished, which lets cat exit.
    std::thread writer([&] {
      const std::string piece(kChunk, 'x');
      for (std::uint64_t sent = 0; sent < total;) {
        const ssize_t n = ::write(to_cat[1], piece.data(), piece.size());
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(to_cat[1]);
    });
    std::vector<char> buffer(kChunk);
    for (std::uint64_t got = 0; got < total;) {
      const ssize_t n = ::read(from_cat[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    writer.join();
    ::close(from_cat[0]);
    // Collecting the child keeps it from staying behind as a zombie; its exit status is not
    // examined.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_CatThroughPipes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
