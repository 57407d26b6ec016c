// An endpoint id between three paired machines: one that A stopped, shut
// down or purged and that B then runs is listed on B by every machine, and
// messages sent to the plain id reach B's program, from A and from C alike,
// all within 30 s of B's run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "test-support/eventually.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMoveSettings =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,"sync_pull_period_ms":1000})";

std::string rows_of(Cluster& c) {
  std::string out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    out += c[i].name() + ":\n";
    for (const std::string& row : registry_rows(c[i])) out += "  " + row + "\n";
  }
  return out;
}

TEST(EndpointMoveE2e, AnIdLetGoOnOneMachineIsListedAndReachedWhereItRunsNext) {
  Cluster c({.ipv4_prefix = "10.91.23", .daemon_json = std::string(kMoveSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  const std::string beta_id = c[1].node_id();

  struct Case {
    std::string id;
    std::vector<std::string> let_go;  // on alpha, once its listener ended
  };
  const std::vector<Case> cases = {
      {"mvstop", {"endpoint", "stop", "mvstop"}},
      {"mvshut", {"endpoint", "shutdown", "mvshut"}},
      {"mvpurge", {"endpoint", "purge", "mvpurge", "--yes"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.let_go[1]);
    {
      auto on_alpha = c[0].background({"ready", k.id}, k.id + "-a");
      ASSERT_TRUE(on_alpha->wait_err("READY:" + k.id + "\n")) << on_alpha->err();
      for (std::size_t i : {1u, 2u}) ASSERT_TRUE(wait_listed(c[i], k.id, "alpha")) << rows_of(c) << c.logs();
      on_alpha->kill();
    }
    auto gone = c[0].kyt(k.let_go);
    ASSERT_TRUE(gone.exited_with(0)) << gone.describe();
    const std::string live_on_alpha = "lab " + k.id + "@alpha Active";
    ASSERT_TRUE(testing::eventually([&] { return !registry_rows(c[1]).contains(live_on_alpha); }, 30s)) << rows_of(c);

    // From beta's run on, every machine lists it there and reaches it
    // within the bound.
    const auto run_at = std::chrono::steady_clock::now();
    const auto bound_left = [&] {
      const auto spent = std::chrono::steady_clock::now() - run_at;
      return std::chrono::duration_cast<std::chrono::milliseconds>(spent < 30s ? 30s - spent : 0s);
    };
    auto on_beta = c[1].background({"ready", k.id}, k.id + "-b");
    ASSERT_TRUE(on_beta->wait_err("READY:" + k.id + "\n", bound_left())) << on_beta->err();
    // Every machine lists it live on beta, and no longer live on alpha.
    const std::string live_on_beta = "lab " + k.id + "@beta Active";
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (std::size_t i = 0; i < c.size(); ++i) {
            const auto rows = registry_rows(c[i]);
            if (!rows.contains(live_on_beta) || rows.contains(live_on_alpha)) return false;
          }
          return true;
        },
        bound_left()))
        << rows_of(c) << c.logs();
    EXPECT_EQ(c[1].log().find("REGISTRY_COLLISION:lab:endpoint id '" + k.id + "'"), std::string::npos) << c[1].log();

    // The plain id reaches beta's program from gamma, and from alpha too,
    // whether alpha kept its stopped perch or has nothing of it.
    for (std::size_t from : {2u, 0u}) {
      const std::string body = "to " + k.id + " from " + c[from].name();
      auto sent = c[from].kyt({"send", k.id, "--from", "x1"}, body);
      EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
      EXPECT_TRUE(sent.err.starts_with("SENT(WAN):" + k.id + "@" + beta_id)) << sent.err;
      EXPECT_TRUE(on_beta->wait_out(body, bound_left())) << on_beta->out();
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_at).count();
    EXPECT_LE(took, 30.0) << "listed on beta by every machine and reached from each in " << took << " s";
  }
}

// An id whose program alpha's daemon hosts (`kyt endpoint run`) and keeps
// running after `kyt endpoint stop`: once beta runs it, alpha too takes it
// for beta's. A send from alpha reaches beta, ring says where it lives, and
// a second stop or a digest on alpha names beta, not this machine.
TEST(EndpointMoveE2e, AStoppedIdWhoseProgramRunsOnHereIsElsewhereOnceAnotherMachineRunsIt) {
  Cluster c({.nodes = 2, .ipv4_prefix = "10.91.147", .daemon_json = std::string(kMoveSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  const std::string beta_id = c[1].node_id();
  const std::filesystem::path adapter = c[0].env().root() / "catter";
  std::filesystem::create_directories(adapter);
  std::ofstream(adapter / "manifest.toml") << "[adapter]\nname = \"catter\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                                              "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = "
                                              "\"host.sh {id}\"\n";
  std::ofstream(adapter / "host.sh") << "#!/bin/sh\necho \"ready $1\"\nexec cat\n";
  std::filesystem::permissions(adapter / "host.sh", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  auto added = c[0].kyt({"adapter", "add", adapter.string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();

  auto run = c[0].kyt({"endpoint", "run", "--adapter", "catter", "--id", "mvhost", "--start"});
  ASSERT_TRUE(run.exited_with(0)) << run.describe() << c[0].log();
  ASSERT_TRUE(wait_listed(c[1], "mvhost", "alpha")) << rows_of(c) << c.logs();
  auto stop = c[0].kyt({"endpoint", "stop", "mvhost"});
  ASSERT_TRUE(stop.exited_with(0)) << stop.describe();
  auto on_beta = c[1].background({"ready", "mvhost"}, "mvhost-b");
  ASSERT_TRUE(on_beta->wait_err("READY:mvhost\n")) << on_beta->err();
  ASSERT_TRUE(testing::eventually(
      [&] { return registry_rows(c[0]).contains("lab mvhost@beta Active"); }, 60s))
      << rows_of(c) << c.logs();

  auto sent = c[0].kyt({"send", "mvhost", "--from", "x1"}, "to beta from alpha");
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
  EXPECT_TRUE(sent.err.starts_with("SENT(WAN):mvhost@" + beta_id)) << sent.err;
  EXPECT_TRUE(on_beta->wait_out("to beta from alpha")) << on_beta->out();

  auto ring = c[0].kyt({"ring", "mvhost", "--from", "x1"}, "are you there");
  EXPECT_TRUE(ring.exited_with(1)) << ring.describe();
  EXPECT_TRUE(ring.err.starts_with("RING_LOCAL_ONLY:mvhost")) << ring.err;
  for (const std::vector<std::string>& local : {std::vector<std::string>{"endpoint", "stop", "mvhost"},
                                                std::vector<std::string>{"endpoint", "digest", "mvhost"}}) {
    auto r = c[0].kyt(local);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_NE(r.err.find("lives on beta"), std::string::npos) << r.describe();
    EXPECT_EQ(r.err.find("STOPPED:"), std::string::npos) << r.describe();
  }
}

}  // namespace
}  // namespace kyt::e2e
