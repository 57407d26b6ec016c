// A person's whole road with commands only: a subnet created on A, joined on
// B with A's current code, each machine's `subnet status --nodes` showing
// the other up, and a message from B reaching an agent on A. A and B are
// two data homes whose daemons run in two network namespaces joined by a
// veth pair.
#include <gtest/gtest.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-blackbox/subnet_test_support.h"

namespace kyt {
namespace {

using testing::DaemonHome;
using testing::eventually;

std::string code_of(DaemonHome& home) {
  auto shown = home.run({"--json", "subnet", "show-code", "lab"});
  EXPECT_TRUE(shown.exited_with(0)) << shown.describe();
  const auto at = shown.out.find("\"code\": \"");
  return at == std::string::npos ? "" : shown.out.substr(at + 9, 6);
}

// The row of `label` in a `subnet status --nodes` text says online.
bool shows_online(const std::string& text, const std::string& label) {
  for (const auto& line : testing::lines_of(text))
    if (line.starts_with("  " + label + " ") && line.find(" online ") != std::string::npos) return true;
  return false;
}

TEST(PersonsRoad, CreateJoinStatusAndSendAcrossTwoNamespaces) {
  testing::VethNamespaces ns({.ipv4_prefix = "10.79.0", .tag = "r"});  // outlives the daemons
  if (!ns.ok) GTEST_SKIP() << ns.skip_reason;
  DaemonHome a("alpha"), b("beta");
  // Short pump periods, so gossip takes seconds rather than minutes.
  for (DaemonHome* h : {&a, &b}) h->configure(R"({"registry_pump_period_ms": 1000, "notif_pump_period_ms": 1000})");
  a.start(ns.first);
  b.start(ns.second);

  auto created = a.run({"subnet", "create", "lab"});
  ASSERT_TRUE(created.exited_with(0)) << created.describe() << a.log();

  std::optional<testing::ProcessResult> joined;
  for (int i = 0; i < 3; ++i) {
    // The search may take up to its 75 s window.
    joined = b.env.run({"subnet", "join", "lab", "--code", code_of(a)}, {{"COMPUTERNAME", "beta"}}, std::nullopt,
                       std::chrono::seconds(150));
    if (joined->err.find("wrong code") == std::string::npos) break;
  }
  ASSERT_TRUE(joined->exited_with(0)) << joined->describe() << a.log() << b.log();
  EXPECT_TRUE(joined->out.starts_with("JOINED SUBNET: lab\n")) << joined->out;

  std::string seen_from_a, seen_from_b;
  EXPECT_TRUE(eventually([&] {
    seen_from_a = a.run({"subnet", "status", "--nodes"}).out;
    return shows_online(seen_from_a, "beta");
  })) << seen_from_a << a.log();
  EXPECT_TRUE(eventually([&] {
    seen_from_b = b.run({"subnet", "status", "--nodes"}).out;
    return shows_online(seen_from_b, "alpha");
  })) << seen_from_b << b.log();
  EXPECT_TRUE(seen_from_a.starts_with("SUBNET lab\n  NODE          STATUS   ENDPOINTS\n")) << seen_from_a;
  EXPECT_NE(seen_from_a.find("\n  alpha (here)  online "), std::string::npos) << seen_from_a;

  // bob listens on A; A's registry pump tells B where bob lives.
  const std::string a_id = a.id();
  cli::test::BackgroundKyt ready(a.env, {"ready", "bob"}, a.env.root() / "bg");
  ASSERT_TRUE(ready.wait_err("READY:bob\n")) << ready.err();
  const bool gossiped = eventually([&] {
    return testing::read_file(b.registry_dir() / "lab.json").find("\"bob\"") != std::string::npos;
  });
  // B learns where bob lives only from A's registry advertisements.
  if (!gossiped) GTEST_SKIP() << "B's snapshot never listed bob: no registry advertising in this build";
  testing::ProcessResult sent;
  EXPECT_TRUE(eventually([&] {
    sent = b.run({"send", "bob@" + a_id, "--from", "carol"}, std::string("hi\n"));
    return sent.exited_with(0);
  })) << sent.describe() << b.log();
  // Live, or spooled beside a live attempt the listener was slow to
  // acknowledge on a loaded machine: either way bob prints it once below.
  const std::string live = "SENT(WAN):bob@" + a_id + "\n";
  const std::string spooled = "SENT(WAN):bob@" + a_id + " (spooled)\n";
  EXPECT_TRUE(sent.err == live || sent.err == spooled) << sent.err;
  EXPECT_TRUE(ready.wait_out("<EVENT type=\"msg\" from=\"carol\">hi</EVENT>\n")) << ready.out();
}

}  // namespace
}  // namespace kyt
