// Endpoint commands across two machines: one shut down and run again is
// listed on the other machine as its own machine lists it, not hidden as
// resting; stop, purge and shutdown on the machine that does not host it
// refuse, saying where it lives, and leave it up where it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_cluster.h"
#include "e2e/paired_homes_test_support.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;

// Adds to `home` the adapter "listener", whose hosted program binds its
// endpoint as a harness does (`kyt api listen`), so the bind keeps what the
// record held.
void add_listener_adapter(testing::DaemonHome& home) {
  const std::filesystem::path dir = home.env.root() / "listener";
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "manifest.toml",
                      "[adapter]\nname = \"listener\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  const std::string kyt = testing::kyt_binary().string();
  testing::write_file(dir / "host.sh", "#!/bin/sh\n'" + kyt + "' api seed --pid $$ --session-id \"s-$$\" >/dev/null\nexec '" +
                                           kyt + "' api --adapter '' listen \"$1\" --parent-pid $$\n");
  std::filesystem::permissions(dir / "host.sh", std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  auto added = home.run({"adapter", "add", dir.string()});
  ASSERT_TRUE(added.exited_with(0)) << added.describe();
}

TEST(EndpointComebackE2e, ARunAfterAShutdownIsListedActiveOnTheOtherMachine) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "cb");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(add_listener_adapter(a));
  auto r = a.run({"endpoint", "run", "--adapter", "listener", "--id", "e1", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe() << a.log();
  std::string list;
  const auto listed_on_beta = [&](std::string_view what) {
    return eventually(
        [&] {
          list = b.run({"endpoint", "list"}).out;
          return list.find(what) != std::string::npos;
        },
        60s);
  };
  ASSERT_TRUE(listed_on_beta("ONLINE")) << list << nodes.logs();

  r = a.run({"endpoint", "shutdown", "e1"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_TRUE(listed_on_beta("(+1 suspended hidden)")) << list << nodes.logs();

  r = a.run({"endpoint", "run", "--adapter", "listener", "--id", "e1", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe() << a.log();
  EXPECT_TRUE(eventually([&] { return a.run({"endpoint", "list"}).out.find("ONLINE") != std::string::npos; }));
  EXPECT_TRUE(eventually(
      [&] {
        list = b.run({"endpoint", "list"}).out;
        return list.find("ONLINE") != std::string::npos && list.find("suspended hidden") == std::string::npos;
      },
      30s))
      << list << nodes.logs();
}

TEST(EndpointComebackE2e, StopPurgeAndShutdownOfAnotherMachinesEndpointRefuseAndLeaveItUp) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "cr");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  ASSERT_NO_FATAL_FAILURE(add_listener_adapter(a));
  auto r = a.run({"endpoint", "run", "--adapter", "listener", "--id", "eo2", "--start"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe() << a.log();
  std::string list;
  ASSERT_TRUE(eventually(
      [&] {
        list = b.run({"endpoint", "list"}).out;
        return list.find("eo2") != std::string::npos && list.find("ONLINE") != std::string::npos;
      },
      60s))
      << list << nodes.logs();

  struct Case {
    std::vector<std::string> args;
    std::string head;
  };
  for (const Case& c : {Case{{"stop", "eo2"}, "STOP_FAIL:eo2: "}, Case{{"purge", "eo2", "--force", "--yes"}, "PURGE_FAIL:eo2: "},
                        Case{{"shutdown", "eo2"}, "SHUTDOWN_FAIL:eo2: "}}) {
    std::vector<std::string> argv{"endpoint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[1]);
    r = b.run(argv);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, c.head + "this endpoint is not hosted on this node \u2014 it lives on alpha: run `kyt endpoint " +
                         argv[1] + " eo2` there\n");
  }
  for (const std::string verb : {"stop", "purge"}) {
    r = b.run({"endpoint", verb, "eo2@alpha"});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_TRUE(r.err.starts_with("LOCAL_ONLY:eo2@alpha \u2014 " + verb + " acts on this machine's endpoints only"))
        << r.err;
  }
  EXPECT_NE(a.run({"endpoint", "list"}).out.find("ONLINE"), std::string::npos) << "the refusals took it down";
  r = b.run({"send", "eo2@alpha", "--from", "b1"}, "still there");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.err.starts_with("SENT(WAN):eo2@")) << r.err;
}

}  // namespace
}  // namespace kyt
