// A person's machine whose first daemon a `sudo kyt subnet join` started
// (sudo passes no COMPUTERNAME on, the person's shell has one): the node
// goes by one label, the one it joined with, in its own rows and lines and
// on every other machine, and an address naming it by that label reaches
// it from another machine.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/paired_homes_test_support.h"
#include "kyt-blackbox/sudo_as_user_test_support.h"
#include "kyt-blackbox/tmux_pane_test_support.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::PairedHomes;
using testing::ProcessResult;

// What the person's shell calls the machine, unlike its host name.
constexpr std::string_view kTheirComputerName = "m2x";

class SudoJoinLabel : public cli::sudo_test::SudoAsTheUser {
 protected:
  // The person's environment: their COMPUTERNAME, which sudo drops.
  std::vector<std::string> their_env() {
    return testing::apply_env(env_for(std::nullopt), {{"COMPUTERNAME", std::string(kTheirComputerName)}});
  }
  // `kyt <args>` as the person, in their shell's environment.
  ProcessResult theirs(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kyt_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return user_->run(argv, their_env());
  }
  // The person's `sudo kyt <args>` (the README's form), or their own
  // `kyt <args>`, run in `netns`, where the daemon it starts then answers
  // the other machines.
  ProcessResult in_netns(const std::string& netns, const std::vector<std::string>& args, bool through_sudo) {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    argv.insert(argv.end(), {"/usr/sbin/runuser", "-u", user_->name(), "--"});
    if (through_sudo) argv.insert(argv.end(), {sudo_, "-n", "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR,KYT_NTP_SERVER"});
    argv.push_back(kyt_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.env = their_env();
    options.timeout = std::chrono::seconds(150);
    return testing::run_process(argv, options);
  }
};

TEST_F(SudoJoinLabel, ANodeWhoseFirstDaemonASudoJoinStartedHasOneLabelEverywhere) {
  char host_name[256] = {};
  ASSERT_EQ(::gethostname(host_name, sizeof host_name - 1), 0);
  const std::string label = host_name;
  ASSERT_NE(label, kTheirComputerName);

  // alpha and beta are members already; the third namespace is the
  // person's machine.
  PairedHomes nodes({"alpha", "beta", "unused"}, testing::kQuickPumps, "sj");
  testing::DaemonHome &alpha = nodes[0], &beta = nodes[1];
  ASSERT_NO_FATAL_FAILURE(nodes.start(0));
  ASSERT_NO_FATAL_FAILURE(nodes.start(1));
  auto created = alpha.run({"subnet", "create", "lab"});
  ASSERT_TRUE(created.exited_with(0)) << created.describe();
  const auto join = [&](const std::function<ProcessResult(const std::string& code)>& run) {
    ProcessResult joined;
    // A code read just before its 30 s step ends may be stale: read it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      joined = run(PairedHomes::code_of(alpha, "lab"));
      if (joined.err.find("wrong code") == std::string::npos) break;
    }
    return joined;
  };
  auto beta_joined = join([&](const std::string& code) {
    return beta.env.run({"subnet", "join", "lab", "--code", code}, {{"COMPUTERNAME", beta.computer}}, std::nullopt,
                        std::chrono::seconds(150));
  });
  ASSERT_TRUE(beta_joined.exited_with(0)) << beta_joined.describe() << nodes.logs();

  // The person's data home has their daemon settings and nothing else yet.
  as_user_sh("mkdir -p " + default_home_.string() + " && echo '" + std::string(testing::kQuickPumps) + "' > " +
             (default_home_ / "daemon.json").string());
  auto joined = join([&](const std::string& code) {
    return in_netns(nodes.netns(2), {"subnet", "join", "lab", "--code", code}, true);
  });
  ASSERT_TRUE(joined.exited_with(0)) << joined.describe() << nodes.logs();
  const std::string theirs_not = std::string(kTheirComputerName);
  // The daemon the join started says which node came online.
  EXPECT_NE(joined.err.find("kyt-core daemon: online - " + label + " ("), std::string::npos) << joined.describe();

  // Its own (here) row, and every other machine's row of it.
  auto own = theirs({"subnet", "status", "--nodes"});
  EXPECT_NE(own.out.find("\n  " + label + " (here) "), std::string::npos) << own.describe();
  EXPECT_EQ(own.out.find(theirs_not), std::string::npos) << own.describe();
  for (testing::DaemonHome* other : {&alpha, &beta}) {
    ProcessResult listed;
    EXPECT_TRUE(eventually([&] {
      listed = other->run({"subnet", "status", "--nodes"});
      return listed.out.find("\n  " + label + " ") != std::string::npos;
    })) << other->computer << ": " << listed.describe();
    EXPECT_EQ(listed.out.find(theirs_not), std::string::npos) << listed.describe();
  }

  // An address naming the node by that label reaches its endpoint.
  auto made = theirs({"ready", "zed", "--once"});
  ASSERT_TRUE(made.exited_with(0)) << made.describe();
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(alpha.registry_dir() / "lab.json").find("\"zed\"") != std::string::npos;
  })) << nodes.logs();
  auto sent = alpha.run({"send", "zed@" + label, "--from", "carol"}, std::string("hi zed\n"));
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe() << nodes.logs();
  EXPECT_TRUE(sent.err.starts_with("SENT(WAN):zed@")) << sent.describe();
  auto got = theirs({"ready", "zed", "--once"});
  EXPECT_EQ(got.out, "<EVENT type=\"msg\" from=\"carol\">hi zed</EVENT>\n") << got.describe();

  // The listing's "This node:" and the picker's tab of this machine.
  auto listing = theirs({"endpoint", "list"});
  EXPECT_TRUE(listing.out.starts_with("This node: " + label + " (")) << listing.describe();
  std::string picker_line = "/usr/sbin/runuser -u " + user_->name() + " -- env";
  for (const std::string& var : their_env()) picker_line += " " + testing::sh_quote(var);
  picker_line += " " + testing::sh_quote(kyt_.string());
  testing::TmuxPane picker(picker_line);
  ASSERT_TRUE(picker.wait_for("Available endpoints:")) << picker.last;
  const std::string tabs = picker.screen().substr(0, picker.screen().find('\n'));
  EXPECT_NE(tabs.find("| " + label + " (here) |"), std::string::npos) << picker.screen();
  EXPECT_EQ(tabs.find(theirs_not), std::string::npos) << picker.screen();
  picker.keys({"C-c"});
  EXPECT_TRUE(picker.wait_for("[exit ")) << picker.last;

  // Started again by the person, with their COMPUTERNAME, the daemon still
  // advertises the joined label.
  auto stopped = theirs({"daemon", "stop", "--force"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  auto restarted = in_netns(nodes.netns(2), {"daemon", "start"}, false);
  ASSERT_TRUE(restarted.exited_with(0)) << restarted.describe();
  ASSERT_TRUE(theirs({"ready", "zed2", "--once"}).exited_with(0));
  proto::SubnetRegistry seen;
  ASSERT_TRUE(eventually([&] {
    auto read = proto::parse_subnet_registry(testing::read_file(alpha.registry_dir() / "lab.json"));
    if (read) seen = std::move(*read);
    return read && seen.by_id.contains("zed2");
  })) << nodes.logs();
  for (const proto::Instance& row : seen.by_id["zed2"]) EXPECT_EQ(row.node_label, label);

  (void)theirs({"daemon", "stop", "--force"});
}

}  // namespace
}  // namespace kyt
