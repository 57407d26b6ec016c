// Damaged network stores of a node with a peer: a roster, registry snapshot
// or peer-address file that does not decode is named (path) in the daemon
// log and in `daemon status`, the caches are set aside to be rebuilt from
// peers, the roster is left where it is, and the refusal it causes says so.
#include <gtest/gtest.h>

#include <fstream>

#include "kyt-blackbox/daemon_home_test_support.h"

namespace kyt {
namespace {

using testing::DaemonHome;

// Text nested deeper than the JSON reader follows.
std::string deeply_nested(std::string_view key) {
  return "{\"" + std::string(key) + "\":" + std::string(200, '[') + std::string(200, ']') + "}";
}

// The set-aside copies of `file` (named "<file>.damaged-<ms>") with their text.
std::vector<std::string> set_aside_texts(const std::filesystem::path& file) {
  std::vector<std::string> out;
  const std::string prefix = file.filename().string() + ".damaged-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(testing::read_file(e.path()));
  }
  return out;
}

void put_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A and B paired on loopback; bob listens on A and B's snapshot lists him.
class DamagedNetStores : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
    a_id = a.id();
    ASSERT_TRUE(a.run({"ready", "bob", "--once"}).exited_with(0));
    ASSERT_TRUE(testing::eventually(
        [&] { return contains(testing::read_file(b.registry_dir() / "home.json"), "\"bob\""); }))
        << logs();
  }
  testing::ProcessResult send_from_b() { return b.run({"send", "bob", "--from", "carol"}, "hi\n"); }
  std::string logs() const { return "A:\n" + a.log() + "B:\n" + b.log(); }

  DaemonHome a{"alpha"}, b{"beta"};
  std::string a_id;
};

TEST_F(DamagedNetStores, AGarbageRosterIsNamedLeftInPlaceAndTheRefusalSaysSo) {
  const auto roster = a.identity() / "roster.json";
  put_text(roster, "garbage{");
  auto sent = send_from_b();
  EXPECT_TRUE(sent.exited_with(1)) << sent.describe();
  // A's brain refused the stream, naming the file in its log.
  EXPECT_TRUE(testing::eventually([&] {
    return contains(a.log(), "refused: not a member \u2014 " + roster.string() + " does not decode");
  })) << logs();
  EXPECT_TRUE(contains(a.log(), "kyt: " + roster.string() + " does not decode")) << a.log();
  // The roster is no cache: it stays as it was, for its owner to repair.
  EXPECT_EQ(testing::read_file(roster), "garbage{");
  EXPECT_TRUE(set_aside_texts(roster).empty());
  auto status = a.run({"daemon", "status"});
  EXPECT_TRUE(status.exited_with(0)) << status.describe();
  EXPECT_TRUE(contains(status.out, "damaged store: " + roster.string() + " does not decode")) << status.out;
  EXPECT_EQ(testing::read_file(roster), "garbage{");
}

TEST_F(DamagedNetStores, ADamagedSnapshotIsSetAsideNamedAndTheNoPerchLineSaysSo) {
  const auto snapshot = b.registry_dir() / "home.json";
  const std::string whole = testing::read_file(snapshot);
  for (const std::string& text : {whole.substr(0, whole.size() / 2), deeply_nested("by_id")}) {
    put_text(snapshot, text);
    auto sent = send_from_b();
    // B's registry host may rewrite the snapshot from a peer's gossip before
    // the send reads it (then the send is delivered and nothing was set
    // aside): damage it again.
    auto set_aside = [&] {
      const auto copies = set_aside_texts(snapshot);
      return std::find(copies.begin(), copies.end(), text) != copies.end();
    };
    for (int again = 0; again < 5 && sent.exited_with(0) && !set_aside(); ++again) {
      put_text(snapshot, text);
      sent = send_from_b();
    }
    EXPECT_TRUE(sent.exited_with(1)) << sent.describe();
    EXPECT_TRUE(sent.err.starts_with("kyt: " + snapshot.string() + " does not decode")) << sent.err;
    EXPECT_TRUE(contains(sent.err, "NO_PERCH:bob is not listening \u2014 " + snapshot.string() +
                                       " did not decode and was set aside (it is rebuilt from peers)\n"))
        << sent.err;
    const auto copies = set_aside_texts(snapshot);
    EXPECT_NE(std::find(copies.begin(), copies.end(), text), copies.end());
    auto status = b.run({"daemon", "status"});
    EXPECT_TRUE(contains(status.out, "damaged store: " + snapshot.string() + " was set aside as " +
                                         snapshot.string() + ".damaged-"))
        << status.out;
    std::filesystem::remove(snapshot);
  }
}

TEST_F(DamagedNetStores, ASnapshotDamagedWhileTheDaemonWasDownIsSetAsideAndLogged) {
  const auto snapshot = b.registry_dir() / "home.json";
  auto stopped = b.run({"daemon", "stop"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  put_text(snapshot, deeply_nested("by_id"));
  ASSERT_NO_FATAL_FAILURE(b.start());
  EXPECT_TRUE(testing::eventually([&] { return contains(b.log(), "kyt: " + snapshot.string() + " does not decode"); }))
      << b.log();
  EXPECT_EQ(set_aside_texts(snapshot), std::vector<std::string>{deeply_nested("by_id")});
}

// Whoever reads the file first sets it aside and names it: the send (on its
// standard error, and in its outcome line when the send fails) or B's daemon
// (in its log).
TEST_F(DamagedNetStores, ADeeplyNestedPeerAddressFileIsSetAsideNamedAndTheOutcomeSaysSo) {
  const auto addrs = b.identity() / "peer-addrs.json";
  const std::string nested = "{\"addrs\":{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}}";
  put_text(addrs, nested);
  auto sent = send_from_b();
  const std::string named = "kyt: " + addrs.string() + " does not decode (recursion limit exceeded";
  EXPECT_TRUE(testing::eventually([&] { return contains(sent.err + b.log(), named); })) << sent.describe() << logs();
  EXPECT_EQ(set_aside_texts(addrs), std::vector<std::string>{nested});
  if (!sent.exited_with(0)) {
    EXPECT_TRUE(contains(sent.err, addrs.string() + " did not decode and was set aside (it is rebuilt from peers)\n"))
        << sent.err;
  }
  auto status = b.run({"daemon", "status"});
  EXPECT_TRUE(contains(status.out, "damaged store: " + addrs.string() + " was set aside as " + addrs.string() +
                                       ".damaged-"))
      << status.out;
}

}  // namespace
}  // namespace kyt
