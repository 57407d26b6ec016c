// Endpoint commands across machines: one stopped, or shut down and run
// again, is listed on the other machines as its own machine lists it, not
// hidden as resting, and a message sent to it meanwhile waits for it; stop,
// purge and shutdown on the machine that does not host it refuse, saying
// where it lives, and leave it up where it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_cluster.h"
#include "e2e/paired_homes_test_support.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::PairedHomes;
using namespace std::chrono_literals;

// Adds to `home` the adapter "listener", whose hosted program binds its
// endpoint as a harness does (`kyt api listen`), so the bind keeps what the
// record held, and appends what it prints to <data home>/got-<id>.
void add_listener_adapter(testing::DaemonHome& home) {
  const std::filesystem::path dir = home.env.root() / "listener";
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "manifest.toml",
                      "[adapter]\nname = \"listener\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  const std::string kyt = testing::kyt_binary().string();
  testing::write_file(dir / "host.sh", "#!/bin/sh\n'" + kyt + "' api seed --pid $$ --session-id \"s-$$\" >/dev/null\nexec '" +
                                           kyt + "' api --adapter '' listen \"$1\" --parent-pid $$ >>'" +
                                           (home.env.kyt_home() / "got-").string() + "'\"$1\"\n");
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
  ASSERT_TRUE(listed_on_beta("OFFLINE")) << list << nodes.logs();
  EXPECT_EQ(list.find("suspended hidden"), std::string::npos) << list;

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

// The status word the listing `out` shows on the line of `id`, empty when
// no line shows it.
std::string status_in(const std::string& out, const std::string& id) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + id + " ") == std::string::npos) continue;
    for (const char* word : {"OFFLINE", "SUSPENDED", "UNBOUND", "ONLINE"})
      if (line.find(word) != std::string::npos) return word;
  }
  return "";
}

// Stopped on its machine (its program left running, or ended by a
// shutdown), an endpoint is listed OFFLINE there and on each other machine
// alike, never hidden as suspended; a message each other machine sends to
// it meanwhile is held on its machine, taken by no listener there, and
// reaches the program that runs next.
TEST(EndpointComebackE2e, AStoppedEndpointIsOfflineOnEveryMachineAndASendToItIsHeldForItsProgram) {
  PairedHomes nodes({"alpha", "beta", "gamma"}, testing::kQuickPumps, "cs");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome& a = nodes[0];
  ASSERT_NO_FATAL_FAILURE(add_listener_adapter(a));
  std::string list;
  // Whether every other machine lists `id` with `word` within `within`.
  const auto elsewhere = [&](const std::string& id, std::string_view word, std::chrono::seconds within) {
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      const bool shown = eventually(
          [&] {
            list = nodes[i].run({"endpoint", "list"}).out;
            return status_in(list, id) == word;
          },
          within);
      if (!shown) return false;
      if (list.find("suspended hidden") != std::string::npos) return false;
    }
    return true;
  };
  for (const std::string verb : {"stop", "shutdown"}) {
    SCOPED_TRACE(verb);
    const std::string id = "e" + verb;
    const auto run = [&] { return a.run({"endpoint", "run", "--adapter", "listener", "--id", id, "--start"}); };
    auto r = run();
    ASSERT_TRUE(r.exited_with(0)) << r.describe() << a.log();
    ASSERT_TRUE(elsewhere(id, "ONLINE", 60s)) << list << nodes.logs();

    r = a.run({"endpoint", verb, id});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    ASSERT_TRUE(eventually([&] { return status_in(a.run({"endpoint", "list"}).out, id) == "OFFLINE"; }))
        << a.run({"endpoint", "list"}).out;
    EXPECT_TRUE(elsewhere(id, "OFFLINE", 30s)) << list << nodes.logs();

    const std::filesystem::path got = a.env.kyt_home() / ("got-" + id);
    std::vector<std::string> bodies;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      bodies.push_back("sent from " + nodes[i].computer + " while " + verb + " held it");
      r = nodes[i].run({"send", id + "@alpha", "--from", "b" + std::to_string(i)}, bodies.back());
      EXPECT_TRUE(r.exited_with(0)) << r.describe() << nodes.logs();
      EXPECT_TRUE(r.err.starts_with("SENT(WAN):" + id + "@")) << r.err;
    }
    // Held on its machine, and taken by nothing there: a stop took its
    // listener off the air as a shutdown did.
    const auto held = [&] {
      const auto entered = a.env.enter();
      auto count = store::Spool::pending_count(store::perch_dir(id));
      return count && *count == static_cast<std::int64_t>(bodies.size());
    };
    EXPECT_TRUE(eventually(held, 60s)) << nodes.logs();
    for (const std::string& body : bodies)
      EXPECT_EQ(testing::read_file(got).find(body), std::string::npos) << "a listener off the air took it";

    r = run();
    ASSERT_TRUE(r.exited_with(0)) << r.describe() << a.log();
    for (const std::string& body : bodies)
      EXPECT_TRUE(eventually([&] { return testing::read_file(got).find(body) != std::string::npos; }, 60s))
          << body << "\n" << testing::read_file(got) << nodes.logs();
    EXPECT_TRUE(elsewhere(id, "ONLINE", 30s)) << list << nodes.logs();
  }
}

// A record that is JSON but lacks the pid, status and session id is damaged
// on every machine: listed CORRUPT on its own, and no longer ONLINE on the
// other one that listed it ONLINE before it was damaged.
TEST(EndpointComebackE2e, ADamagedRecordIsNotListedOnlineOnTheOtherMachine) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "cd");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  std::filesystem::path record;
  {
    const auto entered = a.env.enter();
    const std::filesystem::path perch = store::perch_dir("t9");
    std::filesystem::create_directories(perch);
    store::InfoJson info = store::InfoJson::new_record("t9", "1", 1, "s", "ready_agent");
    info.status = "online";
    ASSERT_TRUE(store::write_info_json(perch, info));
    record = perch / "info.json";
  }
  std::string list;
  const auto on_beta = [&](std::string_view word) {
    return eventually(
        [&] {
          list = b.run({"endpoint", "list"}).out;
          return status_in(list, "t9") == word;
        },
        60s);
  };
  ASSERT_TRUE(on_beta("ONLINE")) << list << nodes.logs();
  testing::write_file(record, R"({"id":"t9","state":"ready_agent","started":"1"})");
  EXPECT_NE(a.run({"endpoint", "list"}).out.find("CORRUPT"), std::string::npos);
  EXPECT_TRUE(eventually(
      [&] {
        list = b.run({"endpoint", "list"}).out;
        return status_in(list, "t9") != "ONLINE";
      },
      60s))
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
