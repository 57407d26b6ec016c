#pragma once
// For black-box tests of the roads to another node without a second
// daemon: a seed socket that answers the daemon probe, so the command under
// test finds "its daemon" running and talks to a scripted broker
// (kyt-remote/scripted_node_fake.h) on the broker socket's name.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_kinds.h"

namespace kyt::testing {

// Answers every probe of the seed socket `name` in `dir` with "pong".
class FakeSeed {
 public:
  FakeSeed(const std::filesystem::path& dir, std::string name)
      : dir_(dir), name_(std::move(name)), listener_(*platform::listen_local_socket_in(dir, name_)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.accept();
        if (stop_.load()) return;
        if (!conn) continue;
        if (!proto::read_hello(*conn, proto::Role::Brain, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
          continue;
        auto frame = proto::read_ipc_frame(*conn);
        if (frame && frame->kind == proto::kind::ping)
          (void)proto::write_ipc_frame(*conn, proto::Envelope::make(std::string(proto::kind::pong)));
      }
    });
  }
  ~FakeSeed() {
    stop_ = true;
    (void)platform::connect_local_socket_in(dir_, name_);
    thread_.join();
  }

 private:
  std::filesystem::path dir_;
  std::string name_;
  platform::LocalListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kyt::testing
