// A thousand wide-area messages while the receiving brain is killed once
// and its supervisor starts the next: every message the sender was told
// was delivered or stored is printed by the listener exactly once, and none
// is printed twice.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-platform/process_facts.h"
#include "test-support/test_watchdog.h"

namespace kyt {
namespace {

using namespace std::chrono_literals;
using testing::DaemonHome;

constexpr int kMessages = 1000;
constexpr int kSenders = 8;
// The brain is killed once this many messages have been answered.
constexpr int kKillAfter = 300;

std::optional<platform::Pid> brain_under(platform::Pid broker) {
  for (platform::Pid p : platform::descendant_pids(broker)) {
    auto cmd = platform::process_command_line(p);
    if (cmd && cmd->find("daemon brain") != std::string::npos) return p;
  }
  return std::nullopt;
}

// How often each "m<n>" body appears in the listener's event lines.
std::map<std::string, int> printed_bodies(const std::string& out) {
  std::map<std::string, int> seen;
  const std::string open = "<EVENT type=\"msg\" from=\"carol\">";
  std::size_t at = 0;
  while ((at = out.find(open, at)) != std::string::npos) {
    at += open.size();
    const std::size_t end = out.find("</EVENT>", at);
    if (end == std::string::npos) break;
    ++seen[out.substr(at, end - at)];
    at = end;
  }
  return seen;
}

// The listener records each message's seen key as it takes the frame, so a
// brain killed between the listener's ack and its own bookkeeping leaves
// the key recorded, and the next brain, announced the same stream, finds it.
TEST(WanRestart, EveryAcceptedMessageIsPrintedOnceAcrossABrainRestart) {
  DaemonHome a{"alpha"}, b{"beta"};  // the first world moves this program into its own namespace
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
  const std::string a_id = a.id();
  const auto logs = [&] { return "A:\n" + a.log() + "B:\n" + b.log(); };

  cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  // B learns where bob lives from A's advertisement.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file(b.registry_dir() / "home.json").find("\"bob\"") != std::string::npos; }, 60s))
      << logs();

  const std::string broker_pid = testing::read_file(a.env.kyt_home() / "daemon.pid");
  ASSERT_FALSE(broker_pid.empty());
  const auto broker = static_cast<platform::Pid>(std::stoul(broker_pid));
  const std::optional<platform::Pid> first_brain = brain_under(broker);
  ASSERT_TRUE(first_brain) << logs();

  // Senders take the next message number until all are sent or the first
  // third of the test's time is spent (on a busy machine each send is slow);
  // the outcome line of each is kept. The brain is killed once kKillAfter
  // are answered or half of that window has gone, so sends go on past it.
  const auto bound = testing::test_bound();
  const auto send_until = std::chrono::steady_clock::now() + bound / 3;
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::optional<std::string>> outcomes(kMessages);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      for (int n = next++; n < kMessages && std::chrono::steady_clock::now() < send_until; n = next++) {
        auto sent = b.run({"send", "bob", "--from", "carol"}, "m" + std::to_string(n) + "\n");
        std::lock_guard lock(mutex);
        outcomes[n] = sent.err;
        ++answered;
      }
    });
  }
  const bool reached = testing::eventually([&] { return answered.load() >= kKillAfter; },
                                           std::chrono::duration_cast<std::chrono::milliseconds>(bound / 6)) ||
                       answered.load() > 0;
  // The senders are stopped and joined before the test can end (a joinable
  // thread left behind would end the whole program).
  const int answered_at_kill = next.load();
  const bool killed = reached && ::kill(static_cast<pid_t>(*first_brain), SIGKILL) == 0;
  if (!killed) next = kMessages;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(reached) << "no send answered";
  ASSERT_TRUE(killed) << "the first brain could not be killed";
  // The supervisor started the next brain.
  EXPECT_TRUE(testing::eventually([&] {
    auto now = brain_under(broker);
    return now && *now != *first_brain;
  })) << logs();

  std::vector<std::string> accepted;
  int other = 0, made = 0, after_kill = 0;
  for (int n = 0; n < kMessages; ++n) {
    if (!outcomes[n]) continue;  // not sent: the window closed first
    ++made;
    const std::string& line = *outcomes[n];
    if (line.starts_with("SENT(WAN):bob@" + a_id) || line.starts_with("QUEUED"))
      accepted.push_back("m" + std::to_string(n));
    else
      ++other;
  }
  for (int n = answered_at_kill; n < kMessages; ++n)
    if (outcomes[n]) ++after_kill;
  EXPECT_GT(after_kill, 0) << "no send came after the kill";
  // A few sends may fall into the restart and be left unconfirmed; most go through.
  EXPECT_GE(accepted.size(), static_cast<std::size_t>(made * 9 / 10)) << made << " sent\n" << logs();
  // Accepted messages come out, stored ones too once the listener drains them.
  std::map<std::string, int> printed;
  const bool all_out = testing::eventually(
      [&] {
        printed = printed_bodies(cli::test::slurp(a.env.root() / "bg" / "out.txt"));
        for (const auto& body : accepted)
          if (!printed.contains(body)) return false;
        return true;
      },
      60s);
  EXPECT_TRUE(all_out) << logs();
  for (const auto& body : accepted) EXPECT_EQ(printed[body], 1) << body;
  for (const auto& [body, count] : printed) EXPECT_EQ(count, 1) << body << " printed " << count << " times";
  RecordProperty("not_accepted", other);
}

}  // namespace
}  // namespace kyt
