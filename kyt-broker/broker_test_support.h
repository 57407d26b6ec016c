#pragma once
// Test-only helpers: a broker started in this process on a private socket,
// and a client that speaks to it over the real socket (hello, then
// envelopes). Header-only so every test program of the daemon can use it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyt-broker/broker_state.h"
#include "kyt-codec/base64.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon::testing {

using namespace std::chrono_literals;

// A socket name no other test of this process uses.
inline std::string unique_broker_socket_name() {
  static std::atomic<int> counter{0};
  return "kyt-test-broker-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".sock";
}

// Starts a broker without a network on a fresh socket name (in the runtime
// folder of the current environment) with its journal at `journal`, and
// runs its accept loop on a detached thread.
inline std::shared_ptr<BrokerState> start_test_broker(const std::filesystem::path& journal,
                                                      std::uint64_t ring_capacity = 4096) {
  auto state = start_broker(unique_broker_socket_name(), journal, nullptr, ring_capacity);
  if (!state) {
    ADD_FAILURE() << "start_broker: " << state.error().message();
    return nullptr;
  }
  std::thread(broker_accept_loop, *state).detach();
  return *state;
}

class TestBrokerClient {
 public:
  // Connects to `socket_name` and says hello as role `role`; fails the test
  // when it cannot.
  explicit TestBrokerClient(const std::string& socket_name, proto::Role role = proto::Role::Brain)
      : stream_(connect(socket_name, role)) {}

  platform::LocalStream& stream() { return stream_; }

  // Writes one envelope; false when the write failed, also when it could
  // not go on for kSendBound (see connect).
  bool send(std::string kind, json::Value payload = {}) {
    return proto::write_ipc_frame(stream_, proto::Envelope::make(std::move(kind), std::move(payload))).has_value();
  }
  template <class T>
  bool send_record(std::string kind, const T& record) {
    return send(std::move(kind), json::to_value(record));
  }
  // Writes a raw frame body (for envelopes the codec would not produce).
  bool send_body(std::string_view body) { return proto::write_frame_body(stream_, body).has_value(); }

  // The next frame, or nullopt when none arrives within `timeout` or the
  // connection ended.
  std::optional<proto::Envelope> read(std::chrono::milliseconds timeout = 10s) {
    stream_.set_read_deadline(std::chrono::steady_clock::now() + timeout);
    auto envelope = proto::read_ipc_frame(stream_);
    stream_.set_read_deadline(std::nullopt);
    if (!envelope) {
      last_error_ = envelope.error();
      return std::nullopt;
    }
    return std::move(*envelope);
  }

  // Frames are read (others skipped) until one of kind `kind` arrives.
  std::optional<proto::Envelope> read_kind(std::string_view kind, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto envelope = read(left);
      if (!envelope) return std::nullopt;
      if (envelope->kind == kind) return envelope;
    }
  }

  // The payload of the next frame of kind `kind`, decoded as T.
  template <class T>
  std::optional<T> read_record(std::string_view kind, std::chrono::milliseconds timeout = 10s) {
    auto envelope = read_kind(kind, timeout);
    if (!envelope) return std::nullopt;
    auto record = json::from_value<T>(envelope->payload);
    if (!record) {
      ADD_FAILURE() << "bad " << kind << " payload: " << record.error().message;
      return std::nullopt;
    }
    return std::move(*record);
  }

  // The message of the next frame when it is an "error"; nullopt otherwise.
  std::optional<std::string> read_error(std::chrono::milliseconds timeout = 10s) {
    auto envelope = read(timeout);
    if (!envelope || envelope->kind != "error") return std::nullopt;
    auto e = json::from_value<proto::ErrorEvent>(envelope->payload);
    return e ? std::optional(e->message) : std::nullopt;
  }

  // Sends a request and reads its reply of kind `reply_kind` as T.
  template <class T>
  std::optional<T> call(std::string kind, json::Value payload, std::string_view reply_kind) {
    if (!send(std::move(kind), std::move(payload))) return std::nullopt;
    return read_record<T>(reply_kind);
  }

  // Spawns `program` with `args` (this connection becomes its controller)
  // and returns the new session's id, or nullopt.
  std::optional<proto::Spawned> spawn(std::string program, std::vector<std::string> args = {},
                                      std::string endpoint = {}, std::uint16_t rows = 24, std::uint16_t cols = 80) {
    proto::SpawnReq req;
    req.program = std::move(program);
    req.args = std::move(args);
    req.endpoint = std::move(endpoint);
    req.rows = rows;
    req.cols = cols;
    return call<proto::Spawned>("spawn", json::to_value(req), "spawned");
  }

  std::optional<proto::SessionsReply> sessions() {
    return call<proto::SessionsReply>("sessions", json::Value(), "sessions-reply");
  }

  const std::optional<proto::IpcError>& last_error() const { return last_error_; }

  // The broker stops reading a connection while its answers wait for the
  // client to read them; a test client that writes on without reading would
  // then block forever. A write that makes no progress for this long fails
  // instead, and the test reports it.
  static constexpr std::chrono::seconds kSendBound{60};

 private:
  static platform::LocalStream connect(const std::string& socket_name, proto::Role role) {
    auto stream = platform::connect_local_socket(socket_name);
    if (!stream) {
      ADD_FAILURE() << "connect " << socket_name << ": " << stream.error().message();
      return platform::LocalStream(-1);
    }
    const timeval bound{static_cast<time_t>(kSendBound.count()), 0};
    if (::setsockopt(stream->fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
      ADD_FAILURE() << "cannot bound the client's writes";
    }
    if (!proto::send_hello(*stream, role)) ADD_FAILURE() << "hello failed";
    return std::move(*stream);
  }

  platform::LocalStream stream_;
  std::optional<proto::IpcError> last_error_;
};

// The broker tests wait with the shared polling helper.
using kyt::testing::eventually;

// The output event a frame carries; nullopt for any other frame.
inline std::optional<proto::OutputEvent> as_output(const proto::Envelope& e) {
  if (e.kind != "output") return std::nullopt;
  auto out = json::from_value<proto::OutputEvent>(e.payload);
  return out ? std::optional(*out) : std::nullopt;
}

// The bytes of an output event as text (empty when they do not decode).
inline std::string output_bytes(const proto::OutputEvent& out) {
  auto bytes = proto::base64_decode(out.data_b64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads frames, collecting output text, until `done(text)` holds; the frames
// that are not output are kept in `others` when given.
template <class F>
std::string read_output_until(TestBrokerClient& c, F done, std::vector<proto::Envelope>* others = nullptr) {
  std::string text;
  while (!done(text)) {
    auto e = c.read();
    if (!e) {
      ADD_FAILURE() << "no more frames; output so far: " << text;
      break;
    }
    if (auto out = as_output(*e)) {
      text += output_bytes(*out);
    } else if (others) {
      others->push_back(std::move(*e));
    }
  }
  return text;
}

// A fixture whose suite shares one data home and runtime folder, entered
// before any broker thread runs and left after the suite, and a fresh broker
// per test. Each test ends by killing its sessions and waiting until their
// exit watchers have removed them. A derived suite passes its own settings
// through enter_world in its SetUpTestSuite.
class BrokerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { enter_world({}); }
  static void TearDownTestSuite() {
    delete scope_;
    scope_ = nullptr;
    delete world_;
    world_ = nullptr;
  }
  static void enter_world(const kyt::testing::EnvOverrides& extra) {
    world_ = new kyt::testing::KytEnv();
    auto env = world_->overrides();
    for (const auto& [k, v] : extra) env[k] = v;
    scope_ = new kyt::testing::ScopedEnv(env);
  }

  void SetUp() override {
    static std::atomic<int> n{0};
    broker_ = start_test_broker(world_->kyt_home() / ("effects-" + std::to_string(n.fetch_add(1)) + ".log"));
    ASSERT_NE(broker_, nullptr);
  }
  void TearDown() override {
    if (!broker_) return;
    broker_->kill_all_sessions();
    EXPECT_TRUE(eventually([&] { return broker_->live_session_count() == 0; }));
  }

  TestBrokerClient client() { return TestBrokerClient(broker_->socket_name); }

  // Creates the perch of endpoint `id` with a fresh info.json.
  static std::filesystem::path make_perch(const std::string& id) {
    auto perch = store::perch_dir(id);
    std::filesystem::create_directories(perch);
    auto written = store::write_info_json(perch, store::InfoJson::new_record(id, "0", 1, "s-" + id, "agent"));
    EXPECT_TRUE(written.has_value());
    return perch;
  }

  static inline kyt::testing::KytEnv* world_ = nullptr;
  static inline kyt::testing::ScopedEnv* scope_ = nullptr;
  std::shared_ptr<BrokerState> broker_;
};

}  // namespace kyt::daemon::testing
