// libFuzzer target for the IPC frame reader: the input is what a client
// wrote on a local connection before closing it. It is read frame by frame,
// as the broker reads a connection, until the first error. Checks that
// nothing crashes, that the reader never takes more memory than the bytes
// that arrived allow (run with -malloc_limit_mb), and that every envelope
// read writes back to a frame that reads to the same envelope.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyt-proto/ipc_frame.h"

namespace {

void ipc_frame_fuzz_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A connected pair: what is written on `writer` is read from `reader`.
struct FuzzSocketPair {
  int writer = -1;
  int reader = -1;
  FuzzSocketPair() {
    int fds[2];
    ipc_frame_fuzz_check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    writer = fds[0];
    reader = fds[1];
    const int big = 1 << 20;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::fcntl(writer, F_SETFL, O_NONBLOCK);
  }
  ~FuzzSocketPair() {
    if (writer >= 0) ::close(writer);
  }
  FuzzSocketPair(const FuzzSocketPair&) = delete;
  FuzzSocketPair& operator=(const FuzzSocketPair&) = delete;
};

// Writes as much of `data` as the socket buffers take (the rest is as if the
// client had gone away), then closes the writing side.
void write_then_close(FuzzSocketPair& pair, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(pair.writer, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(pair.writer);
  pair.writer = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace kyt;
  FuzzSocketPair pair;
  write_then_close(pair, std::string_view(reinterpret_cast<const char*>(bytes), size));
  platform::LocalStream stream(pair.reader);
  for (;;) {
    auto envelope = proto::read_ipc_frame(stream);
    if (!envelope) break;
    const std::string body = envelope->serialize();
    auto again = proto::Envelope::deserialize(body);
    ipc_frame_fuzz_check(again.has_value(), "written envelope reads back");
    ipc_frame_fuzz_check(again->protocol_version == envelope->protocol_version && again->kind == envelope->kind &&
                             again->payload == envelope->payload,
                         "written envelope reads to the same envelope");
    ipc_frame_fuzz_check(again->serialize() == body, "envelope text is a fixed point");
  }
  return 0;
}
