// A harness hosted with `kyt endpoint run` that binds as the README says:
// its program runs `kyt api listen {id}` (directly, or from a script) or
// `kyt api bind {id}` with no seed or option of its own, and is bound to the
// endpoint under the session kyt made for it, and a listener gets what is
// sent to it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "kyt-blackbox/api_test_support.h"
#include "kyt-blackbox/endpoint_test_support.h"
#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;

class HostedListen : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override { start_daemon(); }

  // Registers harness adapter `name` whose session runs `command`; with a
  // `script`, it is the adapter's host.sh.
  void add_adapter(const std::string& name, const std::string& command, const std::string& script = "") {
    const fs::path dir = kyt.root() / "src" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"" << name
                                            << "\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                                               "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \""
                                            << command << "\"\n";
    if (!script.empty()) {
      std::ofstream(dir / "host.sh") << script;
      fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
    }
    auto r = kyt.run({"adapter", "add", dir.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  // Runs `id` with `adapter`; the session id the run printed.
  std::string run(const std::string& adapter, const std::string& id) {
    auto r = kyt.run({"endpoint", "run", "--adapter", adapter, "--id", id, "--start"});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("ENDPOINT_RUN:" + id + " adapter=\\S+ session=(\\S+) "))) {
      ADD_FAILURE() << r.err;
      return "";
    }
    return m[1].str();
  }
  std::string file(const std::string& name) { return testing::read_file(kyt.kyt_home() / name); }
};

// Each way a hosted program binds: the session is the one its run made, the
// adapter the endpoint's, the anchor the hosted program; a listener reads as
// ONLINE and prints a message sent to the endpoint.
TEST_F(HostedListen, AHostedProgramThatListensOrBindsIsBoundToItsEndpoint) {
  if (!started_) return;
  const std::string k = testing::kyt_binary().string();
  add_adapter("scripted", "host.sh {id}",
              "#!/bin/sh\n\"" + k + "\" api listen \"$1\" >\"$KYT_HOME/got-$1\" 2>\"$KYT_HOME/err-$1\"\n");
  add_adapter("direct", k + " api listen {id}");
  add_adapter("binder", "host.sh {id}",
              "#!/bin/sh\n\"" + k + "\" api bind \"$1\" 2>\"$KYT_HOME/err-$1\"\nexec sleep 600\n");

  struct Case {
    std::string adapter, id;
    bool listens;
  };
  for (const Case& c : {Case{"scripted", "l1", true}, Case{"direct", "l2", true}, Case{"binder", "b1", false}}) {
    SCOPED_TRACE(c.id);
    const std::string session = run(c.adapter, c.id);
    ASSERT_FALSE(session.empty());
    if (c.listens) {
      ASSERT_TRUE(testing::eventually([&] { return testing::listed_status(kyt, c.id) == "ONLINE"; }))
          << testing::listed_status(kyt, c.id) << file("err-" + c.id);
    } else {
      ASSERT_TRUE(testing::eventually([&] { return file("err-" + c.id).find('\n') != std::string::npos; }));
      EXPECT_TRUE(std::regex_match(testing::without_start_warn(file("err-" + c.id)),
                                   std::regex("BOUND:" + c.id + " token=[0-9a-f]{64}\n")))
          << file("err-" + c.id);
    }
    const auto info = testing::read_perch(kyt, c.id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id, session);
    EXPECT_EQ(info->adapter, c.adapter);
    ASSERT_TRUE(info->parent_pid);
    EXPECT_TRUE(platform::pid_alive(*info->parent_pid));
  }

  // The daemon's network namespace holds the listeners, so a send from
  // here stores the message and the listener prints it from the spool.
  auto r = kyt.run({"send", "l1", "--from", "bob"}, {}, "hello l1");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(testing::eventually(
      [&] { return file("got-l1").find(testing::msg_event("bob", "hello l1")) != std::string::npos; }))
      << file("got-l1");
  EXPECT_TRUE(std::regex_match(testing::without_start_warn(file("err-l1")),
                               std::regex("BOUND:l1 token=[0-9a-f]{64}\nREADY:l1\n")))
      << file("err-l1");
  r = kyt.run({"send", "l2", "--from", "bob"}, {}, "hello l2");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  const auto listener = testing::read_perch(kyt, "l2")->pid.number();
  EXPECT_TRUE(testing::eventually([&] {
    auto scope = kyt.enter();
    auto rows = store::Spool::audit_rows(store::perch_dir("l2"));
    return rows && rows->size() == 1 && rows->front().delivered && rows->front().taken_pid == listener;
  }));
}

// A daemon started by path from an environment with no PATH (a hook, a
// service, cron): its programs still run `kyt` by name, and a command that
// quotes its words runs as a shell would split it.
class HostedFromBareStart : public HostedListen {
 protected:
  void SetUp() override { start_daemon({}, true); }
};

TEST_F(HostedFromBareStart, HostedProgramsRunKytByNameAndQuotedCommandsRunAsWritten) {
  if (!started_) return;
  add_adapter("byname", "host.sh {id}",
              "#!/bin/sh\nkyt api listen \"$1\" >\"$KYT_HOME/got-$1\" 2>\"$KYT_HOME/err-$1\"\n");
  add_adapter("quoted", "sh -c 'exec kyt api listen \\\"$0\\\" 2>\\\"$KYT_HOME/err-$0\\\"' {id}");
  for (const auto& [adapter, id] : {std::pair{"byname", "n1"}, std::pair{"quoted", "q1"}}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(run(adapter, id).empty());
    EXPECT_TRUE(testing::eventually([&] { return testing::listed_status(kyt, id) == "ONLINE"; }))
        << testing::listed_status(kyt, id) << file(std::string("err-") + id);
  }
  auto r = kyt.run({"send", "n1", "--from", "bob"}, {}, "hello n1");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(testing::eventually(
      [&] { return file("got-n1").find(testing::msg_event("bob", "hello n1")) != std::string::npos; }))
      << file("got-n1");
}

// A hosted program is the caller of its own endpoint only: the program of
// pfx1 listening as pfx (an id its own begins with) takes no session.
TEST_F(HostedListen, AHostedProgramIsNotTheCallerOfAnEndpointItsIdBeginsWith) {
  if (!started_) return;
  const std::string k = testing::kyt_binary().string();
  add_adapter("prefix", "host.sh {id}",
              // Its own listen first, which waits until the broker has
              // recorded this program.
              "#!/bin/sh\n\"" + k + "\" api listen \"$1\" --once >/dev/null 2>&1\n\"" + k +
                  "\" api listen pfx 2>\"$KYT_HOME/err-$1\"\nexec sleep 600\n");
  ASSERT_FALSE(run("prefix", "pfx1").empty());
  ASSERT_TRUE(testing::eventually([&] { return file("err-pfx1").find('\n') != std::string::npos; }));
  EXPECT_EQ(file("err-pfx1").find("BOUND:"), std::string::npos) << file("err-pfx1");
  EXPECT_FALSE(testing::read_perch(kyt, "pfx"));
}

// A run of an endpoint that was shut down brings it back with a harness
// that seeds and listens on its own: the record the run marks while it
// waits for the program holds no session, so it does not stand in the way.
TEST_F(HostedListen, ARunAfterAShutdownBindsItsOwnHarness) {
  if (!started_) return;
  const std::string k = testing::kyt_binary().string();
  add_adapter("own", "host.sh {id}",
              "#!/bin/sh\n\"" + k + "\" api seed --pid $$ --session-id \"s-$$\" >/dev/null\nexec \"" + k +
                  "\" api --adapter '' listen \"$1\" --parent-pid $$ 2>>\"$KYT_HOME/err-$1\"\n");
  ASSERT_FALSE(run("own", "o1").empty());
  ASSERT_TRUE(testing::eventually([&] { return testing::listed_status(kyt, "o1").starts_with("ONLINE"); }))
      << file("err-o1");
  auto r = kyt.run({"endpoint", "shutdown", "o1"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  ASSERT_FALSE(run("own", "o1").empty());
  EXPECT_TRUE(testing::eventually([&] { return testing::listed_status(kyt, "o1").starts_with("ONLINE"); }))
      << testing::listed_status(kyt, "o1") << file("err-o1");
  EXPECT_EQ(file("err-o1").find("CONFLICT"), std::string::npos) << file("err-o1");
}

// A program that ends at once is said to have ended, never to have started.
TEST_F(HostedListen, AProgramThatEndsAtOnceIsNotReportedStarted) {
  if (!started_) return;
  add_adapter("broken", "sh -c 'exit 3");
  add_adapter("missing", "host.sh", "#!/bin/sh\nno-such-program-here\n");
  for (const std::string adapter : {"broken", "missing"}) {
    auto r = kyt.run({"endpoint", "run", "--adapter", adapter, "--id", "x-" + adapter, "--start"});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err.find("ENDPOINT_RUN_STARTED"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("ENDPOINT_RUN_FAIL:x-" + adapter +
                                                    ": the program \\(pid [0-9]+\\) ended as soon as it started, so "
                                                    "nothing was brought up")))
        << r.err;
    // A failed run leaves no endpoint that a later start would bring up.
    EXPECT_FALSE(testing::read_perch(kyt, "x-" + adapter));
  }
}

}  // namespace
}  // namespace kyt
