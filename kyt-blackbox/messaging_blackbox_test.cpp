// The real `kyt` binary carrying messages between agents of one machine:
// ready registers and prints, send delivers live or spools.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <expected>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/agent_frame.h"
#include "kyt-delivery/agent_listener.h"
#include "kyt-platform/tcp_client.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

extern char** environ;

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;
using namespace std::chrono_literals;

using test::slurp;
using Background = test::BackgroundKyt;


class Messaging : public KytTest {
 protected:
  fs::path perch(const std::string& id) { return kyt.kyt_home() / "ulkery" / id; }
  fs::path scratch(const std::string& name) {
    fs::path p = kyt.root() / name;
    fs::create_directories(p);
    return p;
  }
  kyt::testing::ProcessResult send(const std::vector<std::string>& args, const std::string& body) {
    std::vector<std::string> a{"send"};
    a.insert(a.end(), args.begin(), args.end());
    return kyt.run(a, {}, body);
  }
};

TEST_F(Messaging, ReadyOnceWritesThePerchAndReleasesTheListener) {
  auto r = kyt.run({"ready", "alpha", "--once"}, {{"ULK_SESSION_ID", "abc"}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "READY:alpha\n");
  EXPECT_EQ(r.out, "");
  std::string info = slurp(perch("alpha") / "info.json");
  EXPECT_NE(info.find("\"id\":\"alpha\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"session_id\":\"abc\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"state\":\"ready_agent\""), std::string::npos) << info;
  std::string log = slurp(perch("alpha") / "sessions.log");
  EXPECT_NE(log.find("\"session_id\":\"abc\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"trigger\":\"boot\""), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(perch("alpha") / "ready") == false);
  auto env = kyt.enter();
  EXPECT_FALSE(store::AgentRegistry::address_row("alpha", kyt.kyt_home() / "ulkery"));

  // The same session again adds no second ledger entry.
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}, {{"ULK_SESSION_ID", "abc"}}).exited_with(0));
  EXPECT_EQ(slurp(perch("alpha") / "sessions.log"), log);
}

TEST_F(Messaging, ReadyRefusesABadIdAndCreatesNothing) {
  auto r = kyt.run({"ready", "../x", "--once"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err.rfind("READY_FAIL:../x: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "x"));
}

// The event that the EVENT-PART lines of `text` were cut from, put back
// together (the first part's attributes on its tag, the pieces in order), or
// why they make no event: a line that is no part, parts out of order or of
// two events, a part missing.
std::expected<std::string, std::string> reassemble_chunked_event(const std::string& text) {
  static const std::regex part(R"re(<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"( [^>]*)?>(.*)</EVENT-PART>)re");
  std::istringstream lines(text);
  std::string line, id, attrs, body;
  std::size_t seen = 0, total = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, part)) return std::unexpected("not a part: " + line);
    ++seen;
    if (m.str(1) != std::to_string(seen)) return std::unexpected("part " + m.str(1) + " came as part " + std::to_string(seen));
    if (seen == 1) {
      total = std::stoul(m.str(2));
      id = m.str(3);
      attrs = m.str(4);
    } else if (m.str(2) != std::to_string(total) || m.str(3) != id || m.length(4) != 0) {
      return std::unexpected("a part of another event: " + line);
    }
    body += m.str(5);
  }
  if (seen == 0 || seen != total) return std::unexpected(fmt::format("{} of {} parts", seen, total));
  return "<EVENT" + attrs + ">" + body + "</EVENT>";
}

TEST_F(Messaging, LiveDeliveryPrintsEscapedMarkupAndChunksLongBodies) {
  Background ready(kyt, {"ready", "alpha"}, scratch("bg"));
  ASSERT_TRUE(ready.wait_err("READY:alpha\n")) << ready.err();
  {
    auto env = kyt.enter();
    EXPECT_TRUE(store::AgentRegistry::address_row("alpha", kyt.kyt_home() / "ulkery"));
  }
  EXPECT_TRUE(fs::exists(perch("alpha") / "ready"));

  auto r = send({"alpha", "--from", "sc<o>ut"}, "  a<b & \"c\"\nline2 \n");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SENT:alpha\n");
  EXPECT_EQ(r.out, "");
  const std::string expected =
      "<EVENT type=\"msg\" from=\"sc&lt;o&gt;ut\">a&lt;b &amp; &quot;c&quot;<br>line2</EVENT>\n";
  EXPECT_TRUE(ready.wait_out(expected)) << ready.out();

  // A long body arrives as several parts of at most 400 bytes, which put
  // back together give the event that was sent.
  std::string big;
  for (int i = 0; big.size() < 600; ++i) big += fmt::format("{:03}.", i);
  r = send({"alpha", "--from", "scout"}, big);
  EXPECT_EQ(r.err, "SENT:alpha\n");
  auto chunked = [&] { return ready.out().substr(expected.size()); };
  EXPECT_TRUE(kyt::testing::eventually([&] { return reassemble_chunked_event(chunked()).has_value(); }))
      << reassemble_chunked_event(chunked()).error();
  EXPECT_EQ(reassemble_chunked_event(chunked()).value_or(""), "<EVENT type=\"msg\" from=\"scout\">" + big + "</EVENT>");
  std::istringstream lines(chunked());
  std::string line;
  int parts = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 400u);
    ++parts;
  }
  EXPECT_GE(parts, 2);

  // An already rendered event passes unchanged.
  const std::string markup = "<EVENT type=\"notify\" from=\"d\">x</EVENT>";
  EXPECT_EQ(send({"alpha", "--from", "scout"}, markup).err, "SENT:alpha\n");
  EXPECT_TRUE(ready.wait_out(markup + "\n"));
}

TEST_F(Messaging, KilledListenerQueuesAndTheBacklogPrintsOnce) {
  {
    Background ready(kyt, {"ready", "alpha"}, scratch("bg"));
    ASSERT_TRUE(ready.wait_err("READY:alpha\n"));
    ready.kill();
  }
  auto r = send({"alpha", "--from", "scout"}, "first");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "QUEUED:alpha\n");
  EXPECT_EQ(send({"alpha", "--from", "scout", "--idle-only"}, "second").err, "QUEUED(idle-only):alpha\n");

  auto once = kyt.run({"ready", "alpha", "--once"});
  EXPECT_TRUE(once.exited_with(0)) << once.describe();
  EXPECT_EQ(once.out,
            "<EVENT type=\"msg\" from=\"scout\">first</EVENT>\n"
            "<EVENT type=\"msg\" from=\"scout\">second</EVENT>\n");
  EXPECT_EQ(kyt.run({"ready", "alpha", "--once"}).out, "");
}

// A sender that writes one frame and closes at once, as the channel's
// plainest senders do, without waiting for the ack: the frame is printed.
TEST_F(Messaging, AFrameWhoseSenderClosedAtOnceIsPrinted) {
  Background ready(kyt, {"ready", "alpha"}, scratch("bg"));
  ASSERT_TRUE(ready.wait_err("READY:alpha\n"));
  auto address = store::AgentRegistry::address_of("alpha", kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(address);
  for (const char* body : {"first and gone", "second and gone"}) {
    auto conn = platform::connect_tcp(*address, 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(daemon::write_agent_frame(conn->stream.fd(), "scout", body));
  }  // each closed here, before any ack
  EXPECT_TRUE(ready.wait_out("<EVENT type=\"msg\" from=\"scout\">first and gone</EVENT>\n"
                             "<EVENT type=\"msg\" from=\"scout\">second and gone</EVENT>\n"))
      << ready.out();
}

// The same sender while the listener is held up printing the frame before,
// into a pipe nobody reads, until well after the kernel has answered the
// sender's close: its socket then names no owner any more. The frame is
// still printed once the pipe is read, and nothing is refused.
TEST_F(Messaging, AFrameWhoseSenderClosedWhileTheListenerWasBusyIsPrinted) {
  Background ready(kyt, {"ready", "alpha"}, scratch("bg"), true);
  ASSERT_TRUE(ready.wait_err("READY:alpha\n"));
  auto address = store::AgentRegistry::address_of("alpha", kyt.kyt_home() / "ulkery");
  ASSERT_TRUE(address);
  const auto write_and_close = [&](const std::string& body) {
    auto conn = platform::connect_tcp(*address, 2s);
    if (!conn || !daemon::write_agent_frame(conn->stream.fd(), "scout", body)) return std::optional<sockaddr_in>();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(conn->stream.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::optional<sockaddr_in>();
    return std::optional<sockaddr_in>(local);
  };
  const std::string big(200 * 1024, 'x');  // more than the pipe holds
  ASSERT_TRUE(write_and_close(big));
  ASSERT_TRUE(ready.wait_blocked_on_output());
  auto late = write_and_close("sent while the listener printed");
  ASSERT_TRUE(late);
  // The kernel acknowledged the close: the sender's socket names nobody.
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  ASSERT_TRUE(kyt::testing::eventually([&] {
    return !daemon::loopback_socket_owner(late->sin_addr.s_addr, ntohs(late->sin_port), htonl(INADDR_LOOPBACK), port);
  }));
  std::string out;
  const std::string want = "<EVENT type=\"msg\" from=\"scout\">sent while the listener printed</EVENT>\n";
  ASSERT_TRUE(kyt::testing::eventually([&] {
    out += ready.read_pipe(100ms);
    return out.find(want) != std::string::npos;
  })) << ready.err();
  EXPECT_TRUE(out.ends_with(want)) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  EXPECT_EQ(ready.err(), "READY:alpha\n");
}

// Write calls of a process so far (/proc/<pid>/io), -1 when unreadable.
long long write_calls(pid_t pid) {
  std::istringstream io(slurp(fmt::format("/proc/{}/io", pid)));
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// True when the main thread of `pid` is blocked in poll or ppoll with no
// time limit (/proc/<pid>/syscall: the call's number, then its arguments).
bool waits_untimed(pid_t pid) {
  std::istringstream call(slurp(fmt::format("/proc/{}/syscall", pid)));
  std::string nr, fds, count, limit;
  call >> nr >> fds >> count >> limit;
  if (nr == "7") return limit == "0xffffffff" || limit == "0xffffffffffffffff";  // poll(fds, n, -1)
  if (nr == "271") return limit == "0x0";                                      // ppoll(fds, n, NULL, ...)
  return false;
}

TEST_F(Messaging, IdleListenerWritesNothingAndStillPrintsWhatIsSpooled) {
  Background ready(kyt, {"ready", "alpha"}, scratch("bg"));
  ASSERT_TRUE(ready.wait_err("READY:alpha\n"));
  // Idle, the listener sleeps in one wait that nothing times, so it never
  // wakes on its own to reopen the spool; it stays there, writing nothing.
  ASSERT_TRUE(kyt::testing::eventually([&] { return waits_untimed(ready.pid()); }))
      << slurp(fmt::format("/proc/{}/syscall", ready.pid()));
  const long long before = write_calls(ready.pid());
  ASSERT_GE(before, 0);
  EXPECT_TRUE(waits_untimed(ready.pid()));
  EXPECT_EQ(write_calls(ready.pid()), before);

  // Another process stores messages into the spool while the listener
  // sleeps: each is printed once, in order.
  {
    auto env = kyt.enter();
    ASSERT_TRUE(store::Spool::enqueue_default(perch("alpha"), "scout", "stored one"));
    ASSERT_TRUE(store::Spool::enqueue_default(perch("alpha"), "scout", "stored two"));
  }
  const std::string expected =
      "<EVENT type=\"msg\" from=\"scout\">stored one</EVENT>\n"
      "<EVENT type=\"msg\" from=\"scout\">stored two</EVENT>\n";
  EXPECT_TRUE(ready.wait_out(expected)) << ready.out();
  EXPECT_EQ(send({"alpha", "--from", "scout"}, "live").err, "SENT:alpha\n");
  EXPECT_TRUE(ready.wait_out("live</EVENT>\n"));
  EXPECT_EQ(ready.out(), expected + "<EVENT type=\"msg\" from=\"scout\">live</EVENT>\n");
}

TEST_F(Messaging, SendToAListenerAsksNoDaemon) {
  Background ready(kyt, {"ready", "alpha"}, scratch("bg"));
  ASSERT_TRUE(ready.wait_err("READY:alpha\n"));
  // A seed socket that only records who connects: whether the target is a
  // hosted endpoint is decided from local files, without asking it.
  std::string name;
  {
    auto env = kyt.enter();
    auto n = proto::seed_socket_name();
    ASSERT_TRUE(n);
    name = *n;
  }
  const fs::path folder = kyt.runtime_dir() / "kyt";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = (folder / name).string();
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int seed = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(seed, 0);
  ASSERT_EQ(::bind(seed, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(seed, 8), 0);

  EXPECT_EQ(send({"alpha", "--from", "scout"}, "direct").err, "SENT:alpha\n");
  EXPECT_TRUE(ready.wait_out("direct</EVENT>\n"));
  pollfd p{seed, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the send connected to the daemon's seed socket";
  ::close(seed);
}

TEST_F(Messaging, BacklogStaysSpooledWhenStandardOutputIsClosed) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  ASSERT_EQ(send({"alpha", "--from", "scout"}, "kept").err, "QUEUED:alpha\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> argv{kyt::testing::kyt_binary().string(), "ready", "alpha", "--once"};
  std::vector<std::string> envs = kyt::testing::apply_env(kyt::testing::clean_env(), kyt.overrides());
  ASSERT_TRUE(kyt::testing::private_kyt_env(envs));
  std::vector<char*> a, e;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  for (auto& x : envs) e.push_back(x.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  close(fds[0]);  // the reader is gone before anything is written
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto again = kyt.run({"ready", "alpha", "--once"});
  EXPECT_EQ(again.out, "<EVENT type=\"msg\" from=\"scout\">kept</EVENT>\n");
}

TEST_F(Messaging, ActiveOnlyIsDeferredAndNotPrinted) {
  Background ready(kyt, {"ready", "alpha"}, scratch("bg"));
  ASSERT_TRUE(ready.wait_err("READY:alpha\n"));
  auto r = send({"alpha", "--from", "scout", "--active-only"}, "later");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DEFERRED:alpha\n");
  // A row of the default window stored after it: once the listener has
  // printed that one, it has drained the spool past the deferred row.
  auto env = kyt.enter();
  ASSERT_TRUE(store::Spool::enqueue_default(perch("alpha"), "scout", "after"));
  const std::string after = "<EVENT type=\"msg\" from=\"scout\">after</EVENT>\n";
  ASSERT_TRUE(ready.wait_out(after)) << ready.out();
  EXPECT_EQ(ready.out(), after);
  // The printed row is marked delivered just after; the deferred one never.
  store::StoreResult<std::vector<store::SpoolAuditRow>> rows;
  EXPECT_TRUE(kyt::testing::eventually([&] {
    rows = store::Spool::audit_rows(perch("alpha"));
    return rows && rows->size() == 2 && (*rows)[1].delivered;
  }));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].delivered);
}

TEST_F(Messaging, SendFailuresPrintOneLineAndExit1) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"ghost"}, " \n\t ", "EMPTY_MSG: refusing to send empty message to ghost\n"},
      {{"ghost"}, "hi", "NO_PERCH:ghost is not listening\n"},
      {{"ghost", "--active-only"}, "hi", "NO_PERCH:ghost is not listening (active-only stays local-only)\n"},
  };
  for (const Case& c : cases) {
    auto r = send(c.args, c.body);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // No endpoint id at all: refused as `endpoint run` refuses it.
  auto bad = send({"../x"}, "hi");
  EXPECT_TRUE(bad.exited_with(2)) << bad.describe();
  EXPECT_EQ(bad.err, "INVALID_ID:../x: endpoint id has a disallowed character '.' at position 0 (allowed: A-Z a-z 0-9 - "
                     "_ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n");
  EXPECT_FALSE(fs::exists(kyt.kyt_home() / "x"));

  // A spool that cannot be written is a failure, not "QUEUED", naming the
  // file and what is there; nothing is made at the far end of a link.
  const fs::path spool = perch("alpha") / "spool.db";
  for (const char* f : {"spool.db", "spool.db-wal", "spool.db-shm"}) fs::remove(perch("alpha") / f);
  fs::create_directories(spool);
  auto r = send({"alpha", "--from", "scout"}, "hi");
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "SPOOL_FAIL:alpha: message not stored: " + spool.string() + " is a folder, not a database file\n");
  fs::remove(spool);
  fs::create_symlink(kyt.root() / "elsewhere.db", spool);
  r = send({"alpha", "--from", "scout"}, "hi");
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "SPOOL_FAIL:alpha: message not stored: " + spool.string() +
                       " is a link; kyt does not follow links inside its data home\n");
  EXPECT_FALSE(fs::exists(kyt.root() / "elsewhere.db"));
  EXPECT_FALSE(fs::exists(kyt.root() / "elsewhere.db"));
}

TEST_F(Messaging, RingReturnsTheReplyAndRemovesItsTemporaryPerch) {
  Background alpha(kyt, {"ready", "alpha"}, scratch("alpha"));
  ASSERT_TRUE(alpha.wait_err("READY:alpha\n"));
  fs::path ring_dir = scratch("ring");
  {
    std::ofstream(ring_dir / "in.txt") << "ping";
  }
  Background ring(kyt, {"ring", "alpha", "--from", "bob", "--timeout", "20"}, ring_dir,
                  ring_dir / "in.txt");
  ASSERT_TRUE(alpha.wait_out("<EVENT type=\"msg\" from=\"bob\">ping</EVENT>\n")) << alpha.out();
  auto r = send({"bob", "--from", "alpha"}, "pong\nsecond line");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SENT:bob\n");
  EXPECT_EQ(ring.wait(), 0);
  EXPECT_EQ(ring.out(), "<EVENT type=\"msg\" from=\"alpha\">pong<br>second line</EVENT>\n");
  EXPECT_FALSE(fs::exists(perch("bob")));
}

TEST_F(Messaging, RingOutcomesWithoutAReply) {
  // No sender at all.
  auto r = kyt.run({"ring", "alpha"}, {}, "hi");
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "NO_SELF: ring needs a sender id (--from <id> or $ULK_SESSION_ID)\n");
  r = kyt.run({"ring", "alpha", "--from", "bob"}, {}, "  \n");
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "EMPTY_MSG: refusing to ring alpha with an empty message\n");
  r = kyt.run({"ring", "alpha", "--from", "bob"}, {}, "hi");
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "NO_PERCH:alpha is not listening\n");

  // A target with a perch that does not listen: queued, no wait.
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  r = kyt.run({"ring", "alpha", "--from", "bob"}, {}, "hi");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "QUEUED:alpha\n");
  EXPECT_FALSE(fs::exists(perch("bob")));

  // A listening target that does not answer: the time-out line, and the
  // temporary perch is gone.
  Background alpha(kyt, {"ready", "alpha"}, scratch("alpha"));
  ASSERT_TRUE(alpha.wait_err("READY:alpha\n"));
  r = kyt.run({"ring", "alpha", "--from", "bob", "--timeout", "1"}, {}, "hi");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "TIMEOUT:alpha did not reply within 1s\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(perch("bob")));

  // A sender whose perch already exists keeps every file of it.
  ASSERT_TRUE(kyt.run({"ready", "carol", "--once"}).exited_with(0));
  std::string info = slurp(perch("carol") / "info.json");
  r = kyt.run({"ring", "alpha", "--from", "carol", "--timeout", "1"}, {}, "hi");
  EXPECT_EQ(r.err, "TIMEOUT:alpha did not reply within 1s\n");
  EXPECT_EQ(slurp(perch("carol") / "info.json"), info);
  EXPECT_TRUE(fs::exists(perch("carol") / "sessions.log"));
}

// 8 senders x 500 messages while the listener is killed and restarted: every
// message a sender was told is delivered or stored is printed exactly once,
// but for the one the kill may catch between printing and acknowledging it.
// The senders are threads of this process, each opening the spool on its
// own, as a multi-threaded daemon does.
TEST_F(Messaging, ConcurrentSendersSurviveAListenerKill) {
  auto env = kyt.enter();
  const fs::path ulkery = kyt.kyt_home() / "ulkery";
  auto first = std::make_unique<Background>(kyt, std::vector<std::string>{"ready", "alpha"}, scratch("one"));
  ASSERT_TRUE(first->wait_err("READY:alpha\n"));
  constexpr int kSenders = 8, kEach = 500;
  std::atomic<int> done{0};
  std::vector<std::vector<bool>> stored(kSenders, std::vector<bool>(kEach, false));
  std::vector<std::vector<int>> how(kSenders, std::vector<int>(kEach, -1));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        auto r = daemon::deliver("alpha", {"s" + std::to_string(s), fmt::format("m{}-{}", s, i)},
                                 {.registry_dir = ulkery, .trim = true, .perch = daemon::PerchCheck::BeforeStore});
        how[s][i] = r ? static_cast<int>(*r) : 9;
        stored[s][i] = r && (*r == daemon::LocalDelivery::Delivered || *r == daemon::LocalDelivery::Queued);
        ++done;
      }
    });
  }
  while (done < kSenders * kEach / 3) std::this_thread::sleep_for(5ms);
  first->kill();
  std::string printed = first->out();
  // The killed listener's last line may have been printed just before the
  // kill, with no ack or spool mark yet: that message is shown once more.
  std::string killed_last;
  if (printed.size() > 1) killed_last = printed.substr(printed.rfind('\n', printed.size() - 2) + 1);
  if (!killed_last.empty()) killed_last.pop_back();
  Background second(kyt, {"ready", "alpha"}, scratch("two"));
  for (auto& t : senders) t.join();
  ASSERT_TRUE(second.wait_err("READY:alpha\n"));
  // Let the restarted listener drain what was spooled meanwhile.
  std::size_t want_lines = 0;
  for (const auto& per : stored) want_lines += static_cast<std::size_t>(std::count(per.begin(), per.end(), true));
  for (int i = 0; i < 400; ++i) {
    std::string all = printed + second.out();
    if (static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) >= want_lines) break;
    std::this_thread::sleep_for(50ms);
  }
  // Senders that found the killed listener's row stale did not remove the
  // row the restarted one wrote meanwhile.
  EXPECT_EQ(store::AgentRegistry::pid_of("alpha", ulkery), static_cast<std::uint32_t>(second.pid()));
  second.kill();
  printed += second.out();
  auto last = kyt.run({"ready", "alpha", "--once"});
  printed += last.out;

  std::map<std::string, int> seen;
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line)) ++seen[line];
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      std::string want = fmt::format("<EVENT type=\"msg\" from=\"s{}\">m{}-{}</EVENT>", s, s, i);
      int n = seen.count(want) ? seen[want] : 0;
      EXPECT_LE(n, want == killed_last ? 2 : 1) << want;
      if (stored[s][i]) {
        auto at = printed.find(fmt::format("m{}-{}<", s, i));
        EXPECT_GE(n, 1) << want << " how=" << how[s][i] << "\n" << (at == std::string::npos ? std::string("absent") : printed.substr(at > 80 ? at - 80 : 0, 200));
      }
    }
  }
}

}  // namespace
}  // namespace kyt::cli
