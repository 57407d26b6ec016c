// What another machine shows of an endpoint that comes back: one shut down
// and run again is listed there as its own machine lists it, not hidden as
// resting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace kyt
