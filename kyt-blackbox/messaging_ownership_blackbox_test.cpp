// The real `kyt` binary under contention: messages shown once however many
// listeners of one id run, registrations that remove only their own marks,
// ring's temporary perch, senders of another user, shared stores changed by
// many processes at once, and a listener whose output is not being read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-delivery/agent_frame.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;
using namespace std::chrono_literals;

using test::slurp;
using OwnedKyt = test::BackgroundKyt;

std::map<std::string, int> count_lines(const std::string& text) {
  std::map<std::string, int> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) ++seen[line];
  return seen;
}

std::string msg_line(const std::string& from, const std::string& body) {
  return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", from, body);
}


class MessagingOwnership : public KytTest {
 protected:
  fs::path perch(const std::string& id) { return kyt.kyt_home() / "ulkery" / id; }
  fs::path ulkery() { return kyt.kyt_home() / "ulkery"; }
  fs::path scratch(const std::string& name) { return kyt.root() / name; }
  kyt::testing::ProcessResult send(const std::vector<std::string>& args, const std::string& body) {
    std::vector<std::string> a{"send"};
    a.insert(a.end(), args.begin(), args.end());
    return kyt.run(a, {}, body);
  }
  // The loopback port of `id`'s listener.
  std::uint16_t listener_port(const std::string& id) {
    auto env = kyt.enter();
    auto address = store::AgentRegistry::address_row(id, ulkery());
    if (!address) return 0;
    return static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
  }
};

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(MessagingOwnership, ParallelReadyOncePrintsEachSpooledMessageOnce) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  constexpr int kRows = 200;
  {
    auto env = kyt.enter();
    for (int i = 0; i < kRows; ++i)
      ASSERT_TRUE(store::Spool::enqueue_default(perch("alpha"), "scout", fmt::format("m{}", i)));
  }
  std::vector<std::unique_ptr<OwnedKyt>> readers;
  for (int r = 0; r < 4; ++r)
    readers.push_back(std::make_unique<OwnedKyt>(kyt, std::vector<std::string>{"ready", "alpha", "--once"},
                                                 scratch(fmt::format("r{}", r))));
  std::string all;
  for (auto& r : readers) {
    EXPECT_EQ(r->wait(), 0);
    all += r->out();
  }
  auto seen = count_lines(all);
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(seen[msg_line("scout", fmt::format("m{}", i))], 1) << i;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
}

// `kyt endpoint stop` takes the running listener off: a message sent after
// it reads QUEUED and stays queued (the listener ends without taking it,
// nor claims it), and the next listener gets it.
TEST_F(MessagingOwnership, AStoppedListenerEndsAndWhatComesStaysQueued) {
  OwnedKyt loop(kyt, {"ready", "alpha"}, scratch("loop"));
  ASSERT_TRUE(loop.wait_err("READY:alpha\n"));
  auto stop = kyt.run({"endpoint", "stop", "alpha"});
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
  for (const char* body : {"one", "two"}) EXPECT_EQ(send({"alpha", "--from", "scout"}, body).err, "QUEUED:alpha\n");
  EXPECT_EQ(loop.wait(), 0) << loop.err();
  EXPECT_NE(loop.err().find("READY_STOPPED:alpha "), std::string::npos) << loop.err();
  EXPECT_EQ(loop.out(), "") << "the stopped listener took what the lines said was queued";
  EXPECT_EQ(kyt.run({"ready", "alpha", "--once"}).out, msg_line("scout", "one") + "\n" + msg_line("scout", "two") + "\n");
}

// A listener killed while holding claims gives its rows back.
TEST_F(MessagingOwnership, RowsClaimedByADeadProcessGoBackToPending) {
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  auto env = kyt.enter();
  ASSERT_TRUE(store::Spool::enqueue_default(perch("alpha"), "scout", "held"));
  // A claim written in the name of a process that has ended.
  {
    auto db = store::open_spool(perch("alpha"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(fmt::format("INSERT INTO spool_claims (msg_id, pid, start) SELECT id, {}, 1 FROM "
                                     "messages",
                                     kyt::testing::dead_pid())
                             .c_str()));
  }
  auto once = kyt.run({"ready", "alpha", "--once"});
  EXPECT_EQ(once.out, msg_line("scout", "held") + "\n");
  EXPECT_EQ(kyt.run({"ready", "alpha", "--once"}).out, "");
}

TEST_F(MessagingOwnership, AStrayReadyOnceLeavesTheRunningListenerReachable) {
  OwnedKyt loop(kyt, {"ready", "alpha"}, scratch("loop"));
  ASSERT_TRUE(loop.wait_err("READY:alpha\n"));
  auto stray = kyt.run({"ready", "alpha", "--once"});
  ASSERT_TRUE(stray.exited_with(0)) << stray.describe();

  EXPECT_TRUE(fs::exists(perch("alpha") / "ready"));
  {
    auto env = kyt.enter();
    EXPECT_EQ(store::AgentRegistry::pid_of("alpha", ulkery()), static_cast<std::uint32_t>(loop.pid()));
  }
  EXPECT_NE(slurp(perch("alpha") / "info.json").find(fmt::format("\"pid\":{}", loop.pid())), std::string::npos);
  auto r = send({"alpha", "--from", "scout"}, "after the stray");
  EXPECT_EQ(r.err, "SENT:alpha\n");
  for (int i = 0; i < 100 && loop.out().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loop.out(), msg_line("scout", "after the stray") + "\n");

  // Once the loop has gone, a later --once cleans up as before.
  loop.kill();
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  EXPECT_FALSE(fs::exists(perch("alpha") / "ready"));
}

TEST_F(MessagingOwnership, RingKeepsMessagesStoredInItsTemporaryPerch) {
  OwnedKyt alpha(kyt, {"ready", "alpha"}, scratch("alpha"));
  ASSERT_TRUE(alpha.wait_err("READY:alpha\n"));
  fs::path ring_dir = scratch("ring");
  fs::create_directories(ring_dir);
  std::ofstream(ring_dir / "in.txt") << "ping";
  OwnedKyt ring(kyt, {"ring", "alpha", "--from", "bob", "--timeout", "30"}, ring_dir, false, ring_dir / "in.txt");
  for (int i = 0; i < 400 && !fs::exists(perch("bob") / "ready"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(perch("bob") / "ready"));
  {
    // Two messages land in the waiting sender's spool at once: the first is
    // the reply, the second was stored for bob and must survive the ring.
    auto env = kyt.enter();
    auto db = store::open_spool(perch("bob"));
    ASSERT_TRUE(db);
    auto both = store::with_immediate_transaction(*db, [&]() -> store::StoreResult<void> {
      for (const char* body : {"first", "second"}) {
        auto n = store::Spool::insert(*db, "carol", body, "default", "any", false);
        if (!n) return std::unexpected(n.error());
      }
      return {};
    });
    ASSERT_TRUE(both);
  }
  EXPECT_EQ(ring.wait(), 0);
  EXPECT_EQ(ring.out(), msg_line("carol", "first") + "\n");
  EXPECT_FALSE(fs::exists(perch("bob") / "ready"));
  // bob keeps a perch holding the stored message; its next registration
  // shows it.
  EXPECT_EQ(send({"bob", "--from", "alpha"}, "third").err, "QUEUED:bob\n");
  auto later = kyt.run({"ready", "bob", "--once"});
  EXPECT_EQ(later.out, msg_line("carol", "second") + "\n" + msg_line("alpha", "third") + "\n");
}

// Another local user can reach the loopback port, but not deliver; and a
// connection that says nothing holds no other sender up.
TEST_F(MessagingOwnership, OnlyTheSameUserDeliversAndSilentConnectionsHoldNobodyUp) {
  OwnedKyt alpha(kyt, {"ready", "alpha"}, scratch("alpha"));
  ASSERT_TRUE(alpha.wait_err("READY:alpha\n"));
  std::uint16_t port = listener_port("alpha");
  ASSERT_NE(port, 0);

  int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(send({"alpha", "--from", "scout"}, "past the silent one").err, "SENT:alpha\n");
  ::close(silent);

  if (::geteuid() != 0) GTEST_SKIP() << "a foreign sender needs root to switch users";
  // An account every system has, so the test adds none and leaves none behind.
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody to send as";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(9);
    int fd = connect_loopback(port);
    if (fd < 0) ::_exit(8);
    if (!daemon::write_agent_frame(fd, "mallory", "forged")) ::_exit(7);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) ::_exit(3);
    char c = 0;
    ::_exit(::read(fd, &c, 1) == 1 && c == daemon::kFrameAck ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "the foreign frame was not refused";
  EXPECT_EQ(send({"alpha", "--from", "scout"}, "still served").err, "SENT:alpha\n");
  std::string out;
  for (int i = 0; i < 100; ++i) {
    out = alpha.out();
    if (out.find("still served") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(out, msg_line("scout", "past the silent one") + "\n" + msg_line("scout", "still served") + "\n");
}

TEST_F(MessagingOwnership, ConcurrentReadyRunsKeepEveryVisibilityEntry) {
  {
    auto env = kyt.enter();
    store::SubnetStore subnets;
    subnets.subnets.push_back(store::SubnetRecord{"lab", std::string(40, 'a'), 0, std::nullopt, std::nullopt, "1", false});
    ASSERT_TRUE(subnets.save());
  }
  constexpr int kRuns = 40;
  std::vector<std::unique_ptr<OwnedKyt>> runs;
  for (int i = 0; i < kRuns; ++i)
    runs.push_back(std::make_unique<OwnedKyt>(kyt, std::vector<std::string>{"ready", fmt::format("ep{}", i), "--once"},
                                              scratch(fmt::format("v{}", i))));
  for (auto& r : runs) EXPECT_EQ(r->wait(), 0);
  auto env = kyt.enter();
  store::VisibilityStore v = store::VisibilityStore::load();
  EXPECT_FALSE(v.damaged);
  for (int i = 0; i < kRuns; ++i) {
    auto it = v.sync_subnets.find(fmt::format("ep{}", i));
    ASSERT_NE(it, v.sync_subnets.end()) << i;
    EXPECT_EQ(it->second, std::vector<std::string>{"lab"});
  }
}

// The listener's output is not read for a while: its pipe fills up and it
// cannot print. Every send returns while the listener is still stuck (the
// messages are stored, nothing waits for the reader: the reader resumes only
// after the last send), and once it resumes every message is printed
// exactly once.
TEST_F(MessagingOwnership, ASlowReaderGetsEveryMessageOnceAndSendsStayFast) {
  OwnedKyt alpha(kyt, {"ready", "alpha"}, scratch("alpha"), /*out_pipe=*/true);
  ASSERT_TRUE(alpha.wait_err("READY:alpha\n"));
  // One message larger than the pipe blocks the listener mid-print.
  const std::string big(200 * 1024, 'x');
  auto first = send({"alpha", "--from", "big"}, big);
  EXPECT_TRUE(first.exited_with(0)) << first.describe();
  constexpr int kSends = 20;
  for (int i = 0; i < kSends; ++i) {
    auto r = send({"alpha", "--from", "scout"}, fmt::format("slow{}", i));
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "QUEUED:alpha\n");
  }
  // The reader resumes.
  std::string out;
  for (int i = 0; i < 200; ++i) {
    out += alpha.read_pipe(100ms);
    if (out.find(msg_line("scout", fmt::format("slow{}", kSends - 1))) != std::string::npos) break;
  }
  // Anything printed twice would come within a few drain periods.
  out += alpha.read_pipe(1500ms);
  auto seen = count_lines(out);
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(seen[msg_line("scout", fmt::format("slow{}", i))], 1) << i;
  int big_starts = 0;
  for (const auto& [line, n] : seen)
    if (line.rfind("<EVENT-PART seq=\"1/", 0) == 0 && line.find("from=\"big\"") != std::string::npos)
      big_starts += n;
  EXPECT_EQ(big_starts, 1) << out.substr(0, 600);
}

}  // namespace
}  // namespace kyt::cli
