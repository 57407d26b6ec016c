/*
 * Checks admission at the bound, the bound's arithmetic and the process group exemption.
 * Connections are real socket pairs within the test process, so the peer's pid is the test's own.
 * Log lines are collected in a vector, which lets the first test follow one run of refusals from
 * its opening line to its closing one.
 */
#include "kyt-ipc/conn_gate.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt::daemon {
namespace {

// One end of a fresh connected pair (its peer is this process).
platform::LocalStream stream() {
  auto pair = platform::local_stream_pair();
  EXPECT_TRUE(pair);
  return std::move(pair->first);
}

TEST(ConnGate, RefusesPastTheBoundLogsARunOnceAndLetsTheExemptIn) {
  std::vector<std::string> lines;
  auto gate = ConnGate::make("s.sock", 2, [&](std::string_view line) { lines.emplace_back(line); });
  // The stream is a temporary and closes at once; the ticket alone keeps the slot taken.
  auto a = gate->admit(stream());
  auto b = gate->admit(stream());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate->admit(stream()));
  EXPECT_FALSE(gate->admit(stream()));
  EXPECT_EQ(gate->refused(), 2u);
  ASSERT_EQ(lines.size(), 1u) << "one line per run of refusals";
  EXPECT_EQ(lines[0],
            "CONN_LIMIT: s.sock serves 2 connections at once, its bound — refusing new ones until some close");

  // The brain's process is let in however full the gate is; others are not.
  gate->set_exempt([](const platform::PeerCredentials& peer) { return peer.pid == ::getpid() + 1; });
  // The third refusal of the same run: it adds no line but shows up in the count of 3 below.
  EXPECT_FALSE(gate->admit(stream()));
  gate->set_exempt([](const platform::PeerCredentials& peer) { return peer.pid == ::getpid(); });
  auto brain = gate->admit(stream());
  EXPECT_TRUE(brain);
  EXPECT_EQ(gate->active(), 3u);
  // An exempt admission above the bound does not end the run.
  EXPECT_EQ(lines.size(), 1u);
  gate->set_exempt({});

  // A closed connection makes room; the next admission ends the run.
  brain.reset();
  a.reset();
  // Three tickets less two leaves one, below the bound of 2, so the next admission needs no
  // exemption.
  EXPECT_EQ(gate->active(), 1u);
  auto c = gate->admit(stream());
  EXPECT_TRUE(c);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "CONN_LIMIT_EASED: s.sock serves again; 3 connection(s) were refused at the bound of 2");
  EXPECT_FALSE(gate->admit(stream()));
  EXPECT_EQ(lines.size(), 3u) << "a new run logs again";
}

TEST(ConnGate, BoundFollowsTheOpenFileLimit) {
  struct Case {
    std::uint64_t files;
    std::size_t bound;
  };
  // 1024 files give (1024 - 64) / 4 = 240; 20 falls to the floor of 8, and 1u << 20 is cut to the
  // cap of 1024.
  for (const Case& c : {Case{0, 1024}, Case{20, 8}, Case{200, 34}, Case{1024, 240}, Case{1u << 20, 1024}}) {
    EXPECT_EQ(connection_bound_for(c.files), c.bound) << c.files;
  }
}

TEST(ConnGate, BrainGroupsAreRecognisedByThePeersProcessGroup) {
  const pid_t own_group = ::getpgrp();
  auto exempt = peer_in_process_groups([own_group](pid_t g) { return g == own_group; });
  EXPECT_TRUE(exempt(platform::PeerCredentials{::getpid(), ::getuid(), ::getgid()}));
  auto other = peer_in_process_groups([own_group](pid_t g) { return g != own_group; });
  EXPECT_FALSE(other(platform::PeerCredentials{::getpid(), ::getuid(), ::getgid()}));
  // Pid 0 must fail on the pid check itself, since looking up its group would find the test's own
  // and match.
  EXPECT_FALSE(exempt(platform::PeerCredentials{0, 0, 0}));
}

}  // namespace
}  // namespace kyt::daemon
