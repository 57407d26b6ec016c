#pragma once
// A scripted stand-in for the broker: it reads request frames and answers
// each with the envelopes its script returns. Runs on its own thread, either
// on one end of a socket pair or behind a real listening socket.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyt-platform/local_socket.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"

namespace kyt::daemon::testing {

// The answer to one request: envelopes to write, then whether to close the
// connection.
struct Answer {
  std::vector<proto::Envelope> frames;
  bool close = false;
};
using Script = std::function<Answer(const proto::Envelope& request)>;

// Serves requests on one stream until the client goes or the script closes.
class ScriptedPeer {
 public:
  ScriptedPeer(platform::LocalStream stream, Script script)
      : stream_(std::move(stream)), script_(std::move(script)), thread_([this] { serve(); }) {}
  ~ScriptedPeer() {
    stream_.shutdown();
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Writes `frame` now, outside any request.
  void push(const proto::Envelope& frame) {
    std::lock_guard lock(write_mutex_);
    (void)proto::write_ipc_frame(stream_, frame);
  }
  std::vector<proto::Envelope> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> request_kinds() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.kind);
    return out;
  }
  // Waits until the client has gone or the script closed.
  void wait_done() {
    while (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  void serve() {
    for (;;) {
      auto frame = proto::read_ipc_frame(stream_);
      if (!frame) break;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*frame);
      }
      Answer answer = script_(*frame);
      {
        std::lock_guard lock(write_mutex_);
        for (const auto& out : answer.frames) (void)proto::write_ipc_frame(stream_, out);
      }
      if (answer.close) {
        stream_.shutdown();
        break;
      }
    }
    done_ = true;
  }

  platform::LocalStream stream_;
  Script script_;
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::vector<proto::Envelope> requests_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A broker socket `name` in `dir` that takes one connection, checks its
// hello and serves it with the script.
class FakeBroker {
 public:
  FakeBroker(const std::filesystem::path& dir, const std::string& name, Script script)
      : dir_(dir), name_(name), listener_(*platform::listen_local_socket_in(dir, name)), script_(std::move(script)) {
    thread_ = std::thread([this] {
      auto conn = listener_.accept();
      accepted_ = true;
      if (!conn) return;
      auto hello = proto::read_hello(*conn, proto::Role::Brain);
      hello_ok_ = hello.has_value();
      std::lock_guard lock(mutex_);
      peer_.emplace(std::move(*conn), script_);
    });
  }
  ~FakeBroker() {
    // Nobody came: wake the accept with a connection of our own.
    if (!accepted_.load()) (void)platform::connect_local_socket_in(dir_, name_);
    thread_.join();
    peer_.reset();
  }
  // Waits for the connection and returns its peer.
  ScriptedPeer& peer() {
    thread_.join();
    thread_ = std::thread([] {});
    return *peer_;
  }
  bool hello_ok() const { return hello_ok_.load(); }

 private:
  std::filesystem::path dir_;
  std::string name_;
  platform::LocalListener listener_;
  Script script_;
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::optional<ScriptedPeer> peer_;
  std::atomic<bool> hello_ok_{false};
  std::thread thread_;
};

}  // namespace kyt::daemon::testing
