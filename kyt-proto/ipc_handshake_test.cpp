/*
 * Checks the handshake first on connected stream pairs, then through real sockets in a temporary
 * runtime folder. For the socket tests EchoServer plays the broker: an accept thread gives each
 * connection a worker, which checks the hello and then echoes requests until the client goes away.
 * Refusals cannot be seen by the client as text, so the server records them for the test to read.
 * Clients must be closed before their server is destroyed, because its destructor waits for the
 * workers.
 */
#include "kyt-proto/ipc_handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kyt-json/json_reader.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_socket_names.h"
#include "test-support/temp_dir.h"

namespace kyt::proto {
namespace {

using platform::LocalStream;
using testing::TempDir;

// A server of one name: every connection on its own thread, the hello
// checked with a deadline, then each request answered with an "echo" frame
// that carries the server's tag and the request's kind. A refused hello
// closes the connection without a word; its error text is recorded.
class EchoServer {
 public:
  EchoServer(const std::filesystem::path& dir, std::string name, std::string tag,
             std::chrono::milliseconds hello_wait = std::chrono::seconds(10))
      : tag_(std::move(tag)), hello_wait_(hello_wait) {
    auto l = platform::listen_local_socket_in(dir, name);
    EXPECT_TRUE(l) << l.error().message();
    listener_.emplace(std::move(*l));
    // A client of our own wakes the accept loop when the server stops.
    dir_ = dir;
    name_ = std::move(name);
    // Started last, because the accept loop uses listener_ from its first step.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    // Set before the connection below is made, so the accept that it wakes finds the flag set and
    // returns instead of starting another worker.
    stopping_ = true;
    (void)platform::connect_local_socket_in(dir_, name_);
    // The accept thread is the only one that adds to workers_, so the list is final once this join
    // returns.
    accept_thread_.join();
    // A worker past its hello leaves serve only when a read or write fails. A client still open in
    // the test would block this join, so tests declare clients after the server, or in an inner
    // scope, to have them destroyed first.
    for (auto& t : workers_) t.join();
  }

  // Returns a copy made under the lock, as workers may still be adding entries.
  std::vector<std::string> refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  void accept_loop() {
    for (;;) {
      auto conn = listener_->accept();
      if (!conn || stopping_) return;
      // The worker owns the stream, so the connection closes when serve returns. The lambda is
      // mutable because the captured stream is moved out of it.
      workers_.emplace_back([this, c = std::move(*conn)]() mutable { serve(std::move(c)); });
    }
  }
  void serve(LocalStream conn) {
    // The wait is counted from here, when the worker begins, not from the client's connect.
    auto hello = read_hello(conn, Role::Brain, std::chrono::steady_clock::now() + hello_wait_);
    if (!hello) {
      std::lock_guard lock(mu_);
      refusals_.push_back(hello.error().message);
      return;  // dropping the stream closes the connection
    }
    for (;;) {
      auto request = read_ipc_frame(conn);
      // A closed connection and a frame that does not decode both end the worker, without a reply.
      if (!request) return;
      json::Value reply;
      reply["server"] = tag_;
      reply["kind"] = request->kind;
      if (!write_ipc_frame(conn, Envelope::make("echo", std::move(reply)))) return;
    }
  }

  std::string tag_;
  std::chrono::milliseconds hello_wait_;
  std::filesystem::path dir_;
  std::string name_;
  // Optional because the listener exists only once the constructor body has opened the socket.
  std::optional<platform::LocalListener> listener_;
  // Written by the destructor's thread and read by the accept thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  // Guards refusals_ alone; workers_ needs no lock, being read only after the accept thread is
  // joined.
  std::mutex mu_;
  std::vector<std::string> refusals_;
};

// The text of the refusal of a first frame with `kind` and `payload` (JSON
// text), or "(accepted)".
std::string first_frame_result(std::string_view kind, std::string_view payload) {
  // Writes the frame by hand rather than with send_hello, so that wrong kinds, versions and
  // payloads can be sent too.
  auto p = platform::local_stream_pair();
  EXPECT_TRUE(p);
  auto value = json::parse(payload);
  EXPECT_TRUE(value) << payload;
  EXPECT_TRUE(write_ipc_frame(p->first, Envelope::make(std::string(kind), std::move(*value))));
  auto hello = read_hello(p->second, Role::Brain);
  return hello ? "(accepted)" : hello.error().message;
}

TEST(Handshake, HelloChecks) {
  struct Case {
    std::string_view kind, payload, result;
  };
  // Version 7 passes because only a minimum is set, and extra fields are ignored. Version 0 with
  // the role broker breaks two rules and reports the version, which shows the order of the tests.
  // Decode errors carry no line or column here, since the Hello is read from an already parsed
  // value rather than from text.
  const Case cases[] = {
      {"hello", R"({"protocol_version":1,"role":"brain"})", "(accepted)"},
      {"hello", R"({"protocol_version":7,"role":"brain","extra":{"x":1}})", "(accepted)"},
      {"hello", R"([1,"brain"])", "(accepted)"},
      {"hello", R"({"protocol_version":1,"role":{"brain":null}})", "(accepted)"},
      {"hello", R"({"protocol_version":0,"role":"broker"})", "peer protocol version 0 below minimum supported 1"},
      {"hello", R"({"protocol_version":1,"role":"broker"})", "expected peer role Brain, got Broker"},
      {"Hello", R"({"protocol_version":1,"role":"brain"})", "expected hello frame, got kind \"Hello\""},
      {"he\"llo", R"(null)", "expected hello frame, got kind \"he\\\"llo\""},
      {"hello", R"([1])", "invalid length 1, expected struct Hello with 2 elements"},
      {"hello", R"([1,"brain",3])", "invalid length 3, expected fewer elements in array"},
      {"hello", R"({"protocol_version":-1,"role":"brain"})", "invalid value: integer `-1`, expected u32"},
      {"hello", R"({"protocol_version":1.0,"role":"brain"})", "invalid type: floating point `1.0`, expected u32"},
      {"hello", R"({"protocol_version":1})", "missing field `role`"},
      {"hello", "null", "invalid type: null, expected struct Hello"},
      {"hello", R"({"protocol_version":1,"role":"admin"})", "unknown variant `admin`, expected `broker` or `brain`"},
      {"hello", R"({"protocol_version":1,"role":"Brain"})", "unknown variant `Brain`, expected `broker` or `brain`"},
      {"hello", R"({"protocol_version":1,"role":{"brain":true}})", "invalid type: boolean `true`, expected unit"},
      {"hello", R"({"protocol_version":1,"role":{}})", "invalid value: map, expected map with a single key"},
      {"hello", R"({"protocol_version":1,"role":{"broker":null,"brain":null}})",
       "invalid value: map, expected map with a single key"},
      {"hello", R"({"protocol_version":1,"role":3})", "invalid type: integer `3`, expected string or map"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_frame_result(c.kind, c.payload), c.result) << c.kind << " " << c.payload;
}

TEST(Handshake, HelloFrameBytes) {
  auto p = platform::local_stream_pair();
  ASSERT_TRUE(p);
  ASSERT_TRUE(send_hello(p->first, Role::Brain));
  auto body = read_frame_body(p->second);
  ASSERT_TRUE(body);
  // The version appears twice: the outer one belongs to the envelope, the inner one to the Hello.
  EXPECT_EQ(*body, R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

TEST(Handshake, IdleClientIsDroppedAtTheDeadline) {
  auto p = platform::local_stream_pair();
  ASSERT_TRUE(p);
  // Nothing is ever written to the other end, which stays open, so only the deadline can end this
  // read.
  auto hello = read_hello(p->second, Role::Brain, std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, IpcErrc::TimedOut);
  // The stream had no deadline before the call, so none may be left behind after it.
  EXPECT_FALSE(p->second.read_deadline().has_value());
}

TEST(LocalIpc, ClientAndServerExchangeFramesOverTheRealSocket) {
  TempDir runtime;
  const SocketNames names = socket_names_for("/home/someone/.local/share/kyt-core");
  EchoServer server(runtime.path(), names.broker, "broker");
  auto client = connect_ipc_in(runtime.path(), names.broker);
  ASSERT_TRUE(client) << client.error().message;
  // Requests go out at once after the hello; only their answers come back.
  ASSERT_TRUE(write_ipc_frame(*client, Envelope::make("sessions")));
  ASSERT_TRUE(write_ipc_frame(*client, Envelope::make("net-status")));
  // One worker serves the connection, so answers come in the order of the requests. The first
  // frame read already answers "sessions", which shows that the hello itself got no reply.
  for (std::string_view kind : {"sessions", "net-status"}) {
    auto reply = read_ipc_frame(*client);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->kind, "echo");
    EXPECT_EQ(reply->payload.find("kind")->as_string(), kind);
  }
}

TEST(LocalIpc, RefusedHandshakesCloseTheConnectionSilently) {
  TempDir runtime;
  // The hello wait is cut to 50 ms so that the idle client below is dropped quickly.
  EchoServer server(runtime.path(), "kyt-daemon-seed-0000000000000000.sock", "seed", std::chrono::milliseconds(50));
  auto refused_with = [&](Role role) {
    // Connects at the socket level, because connect_ipc_in would send the hello itself and always
    // with the role brain.
    auto conn = platform::connect_local_socket_in(runtime.path(), "kyt-daemon-seed-0000000000000000.sock");
    EXPECT_TRUE(conn);
    EXPECT_TRUE(send_hello(*conn, role));
    (void)write_ipc_frame(*conn, Envelope::make("ping"));
    // No answer frame: the connection just ends (as an end of stream, or a
    // reset since the server dropped the unread request).
    auto next = read_ipc_frame(*conn);
    return !next && (next.error().kind == IpcErrc::UnexpectedEof || next.error().os_error == ECONNRESET);
  };
  EXPECT_TRUE(refused_with(Role::Broker));
  {
    // A client that never says hello is dropped at the server's deadline.
    auto idle = platform::connect_local_socket_in(runtime.path(), "kyt-daemon-seed-0000000000000000.sock");
    ASSERT_TRUE(idle);
    char c;
    // An error would count as 99, so only a plain end of stream, 0 bytes, passes.
    EXPECT_EQ(idle->read_some(&c, 1).value_or(99), 0u);
  }
  // The listener goes on serving others.
  auto good = connect_ipc_in(runtime.path(), "kyt-daemon-seed-0000000000000000.sock");
  ASSERT_TRUE(good);
  ASSERT_TRUE(write_ipc_frame(*good, Envelope::make("ping")));
  EXPECT_TRUE(read_ipc_frame(*good));
  // A worker records its refusal before it drops the stream, and both refused clients waited for
  // that end, so the two entries are already there and in order.
  const auto refusals = server.refusals();
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], "expected peer role Brain, got Broker");
}

TEST(LocalIpc, TwoDataHomesGetIndependentSockets) {
  TempDir runtime;
  const SocketNames a = socket_names_for("/home/someone/kyt-a");
  const SocketNames b = socket_names_for("/home/someone/kyt-b");
  ASSERT_NE(a.broker, b.broker);
  EchoServer server_a(runtime.path(), a.broker, "home-a");
  EchoServer server_b(runtime.path(), b.broker, "home-b");
  // A second broker for the same data home cannot take the name.
  auto twin = platform::listen_local_socket_in(runtime.path(), a.broker);
  ASSERT_FALSE(twin);
  // The name is held by server_a's listener, and the second listen reports that as
  // PermissionDenied.
  EXPECT_EQ(twin.error().code, platform::PlatformErrc::PermissionDenied);

  for (const auto& [name, tag] : {std::pair{a.broker, "home-a"}, std::pair{b.broker, "home-b"}}) {
    auto client = connect_ipc_in(runtime.path(), name);
    ASSERT_TRUE(client);
    ASSERT_TRUE(write_ipc_frame(*client, Envelope::make("broker-image")));
    auto reply = read_ipc_frame(*client);
    ASSERT_TRUE(reply);
    // The tag shows which server answered, so a client led to the wrong home's socket would be
    // noticed.
    EXPECT_EQ(reply->payload.find("server")->as_string(), tag);
  }
  // The other sockets of home A are not served.
  auto nobody = connect_ipc_in(runtime.path(), a.seed);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, IpcErrc::NotFound);
}

}  // namespace
}  // namespace kyt::proto
