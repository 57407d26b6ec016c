#pragma once
// For black-box tests against a scripted broker: every connection to the
// broker socket is served by one script, for commands that connect to it
// more than once (the one-connection fake of kyt-ipc/broker_fake.h cannot).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "kyt-ipc/broker_fake.h"
#include "kyt-platform/local_socket.h"
#include "kyt-proto/ipc_handshake.h"

namespace kyt::testing {

// Serves every connection to the broker socket `name` in `dir` with the
// script.
class ScriptedBrokerLoop {
 public:
  ScriptedBrokerLoop(const std::filesystem::path& dir, std::string name, daemon::testing::Script script)
      : dir_(dir), name_(std::move(name)), listener_(*platform::listen_local_socket_in(dir, name_)),
        script_(std::move(script)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_.accept();
        if (stop_.load()) return;
        if (!conn) continue;
        if (!proto::read_hello(*conn, proto::Role::Brain, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
          continue;
        std::lock_guard lock(mutex_);
        peers_.emplace_back(std::move(*conn), script_);
      }
    });
  }
  ~ScriptedBrokerLoop() {
    stop_ = true;
    (void)platform::connect_local_socket_in(dir_, name_);
    thread_.join();
    std::lock_guard lock(mutex_);
    peers_.clear();
  }

 private:
  std::filesystem::path dir_;
  std::string name_;
  platform::LocalListener listener_;
  daemon::testing::Script script_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::list<daemon::testing::ScriptedPeer> peers_;
  std::thread thread_;
};

}  // namespace kyt::testing
