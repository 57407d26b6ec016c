// `kyt send` toward endpoints the registry places on other nodes, against a
// real daemon in a private network namespace (only its own loopback): the
// outcome lines that need no answering node.
#include <gtest/gtest.h>

#include <fstream>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt {
namespace {

const std::string kFar(64, 'b');
const std::string kNear(64, 'c');

class WanSend : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    start_daemon();
    if (!started_) return;

    auto scope = kyt.enter();
    auto own = store::local_node_id_hex();
    ASSERT_TRUE(own);
    own_ = *own;
    auto row = [](const std::string& node, const char* label) {
      proto::Instance i;
      i.node = node;
      i.epoch = 1;
      i.node_label = label;
      return i;
    };
    proto::SubnetRegistry registry;
    registry.by_id["bob"] = {row(kFar, "far")};
    registry.by_id["twin"] = {row(kFar, "far"), row(kNear, "near")};
    registry.by_id["mine"] = {row(own_, "here")};
    std::filesystem::create_directories(store::registry_snapshot_dir());
    std::ofstream(store::registry_snapshot_dir() / "home.json") << proto::subnet_registry_text(registry);
  }
  std::string own_;
};

TEST_F(WanSend, OutcomeLinesWithoutAnAnsweringNode) {
  struct Case {
    std::string target;
    std::string err_prefix;
  };
  const std::vector<Case> cases = {
      // The registry places bob on a node this one has no address for: the
      // broker's dial error follows the target.
      {"bob", "WAN_FAIL:bob — "},
      {"home:bob@far", "WAN_FAIL:home:bob@far — "},
      {"twin", "AMBIGUOUS:twin — several nodes hold 'twin' — pick one: twin@far, twin@near\n"},
      {"mine", "NO_PERCH:mine is not listening\n"},
      {"nobody", "NO_PERCH:nobody is not listening\n"},
      {"bob@elsewhere", "UNKNOWN_NODE:bob@elsewhere \u2014 unknown node 'elsewhere': no machine of this node's "
                        "subnets has that label or node id prefix (`kyt subnet status --nodes` lists them)\n"},
  };
  for (const Case& c : cases) {
    auto r = kyt.run({"send", c.target, "--from", "carol"}, {}, "hi");
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    if (c.err_prefix.starts_with("WAN_FAIL")) {
      EXPECT_NE(r.err.find(kFar), std::string::npos) << r.err;
    }
    // One outcome line and nothing else on either stream.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Every call minted one operation id.
  EXPECT_EQ(testing::read_file(kyt.kyt_home() / "identity" / "cli-ops.json"), std::to_string(cases.size()));
}

// A node key this data home cannot use is said as the local failure it is,
// not as a failure to reach the other node.
TEST_F(WanSend, AnUnusableNodeKeyIsALocalFailure) {
  if (!started_) return;
  const std::filesystem::path key = kyt.kyt_home() / "identity" / "node.key";
  const std::filesystem::path kept = kyt.root() / "node.key.kept";
  std::filesystem::rename(key, kept);
  std::filesystem::create_directory(key);
  auto r = kyt.run({"send", "bob", "--from", "carol"}, {}, "hi");
  std::filesystem::remove(key);
  std::filesystem::rename(kept, key);
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_TRUE(r.err.starts_with("SEND_FAIL:bob — node identity: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace kyt
