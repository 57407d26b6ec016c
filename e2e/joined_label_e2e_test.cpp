// A node keeps the label it joined with when its daemon is started again by
// a command whose environment has no COMPUTERNAME (a start through sudo, a
// service, cron): the other machine lists what that daemon advertises under
// the joined label, not under the machine's host name.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/paired_homes_test_support.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::PairedHomes;

// The label `registry_dir`'s copy of "lab" gives the row of `id`; "" while
// it lists none.
std::string listed_label(const std::filesystem::path& registry_dir, const std::string& id) {
  const auto snapshot = proto::parse_subnet_registry(testing::read_file(registry_dir / "lab.json"));
  if (!snapshot) return "";
  const auto rows = snapshot->by_id.find(id);
  if (rows == snapshot->by_id.end() || rows->second.empty()) return "";
  return rows->second.front().node_label.value_or("(none)");
}

TEST(JoinedLabelAcrossNodes, ADaemonStartedWithoutComputerNameKeepsTheJoinedLabel) {
  PairedHomes nodes({"alpha", "beta"}, testing::kQuickPumps, "jl");
  ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
  testing::DaemonHome &a = nodes[0], &b = nodes[1];
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ASSERT_NE(std::string(host), b.computer) << "the machine is named as the node";

  auto stopped = b.run({"daemon", "stop"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  // The daemon started again by a command that has no COMPUTERNAME, and
  // an endpoint it advertises under the label it tells the others.
  testing::ProcessOptions options;
  options.env = testing::apply_env(testing::clean_env(), b.env.overrides());
  options.env = testing::apply_env(options.env, {{"KYT_FORCE_LAUNCH_RUNG", "injob"}, {"COMPUTERNAME", std::nullopt}});
  std::vector<std::string> argv{testing::kyt_binary().string(), "daemon", "start"};
  if (nodes.namespaced()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", nodes.netns(1)});
  auto started = testing::run_process(argv, options);
  ASSERT_TRUE(started.exited_with(0)) << started.describe();
  ASSERT_NO_FATAL_FAILURE(testing::add_catter_adapter(b));
  argv.erase(argv.end() - 2, argv.end());
  argv.insert(argv.end(), {"endpoint", "run", "--adapter", "catter", "--id", "after", "--start"});
  auto run = testing::run_process(argv, options);
  ASSERT_TRUE(run.exited_with(0)) << run.describe() << b.log();

  ASSERT_TRUE(eventually([&] { return !listed_label(a.registry_dir(), "after").empty(); })) << nodes.logs();
  EXPECT_EQ(listed_label(a.registry_dir(), "after"), b.computer)
      << testing::read_file(a.registry_dir() / "lab.json");
  auto listed = a.run({"endpoint", "list"});
  const auto under = listed.out.find("\n" + b.computer + " (");
  EXPECT_NE(under, std::string::npos) << listed.describe();
  EXPECT_NE(listed.out.find(" after ", under), std::string::npos) << listed.describe();
}

}  // namespace
}  // namespace kyt
