// `kyt endpoint access` on the real binary: the access list of this node's
// endpoints in identity/trust/access.json, its texts and exit codes, changes
// made at once by several processes, and a damaged file left as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// 64 hex digits with both letters and figures: upper-casing changes the first half and leaves the
// 7s alone, which the case test below relies on.
const std::string kNode = std::string(32, 'a') + std::string(32, '7');
const std::string kOther = std::string(64, 'c');

// Each access() call is a new process, so what one command leaves for the next has to come from
// disk; file() is where the tests look at that state directly.
class EndpointAccess : public testing::KytTest {
 protected:
  fs::path file() const { return kyt.kyt_home() / "identity" / "trust" / "access.json"; }
  testing::ProcessResult access(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"endpoint", "access"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kyt.run(argv);
  }
};

TEST_F(EndpointAccess, AllowRevokeOpenAndListTexts) {
  // The endpoints of this machine the list speaks of.
  for (const char* id : {"alpha", "gamma"}) fs::create_directories(kyt.kyt_home() / "ulkery" / id);
  auto empty = access({"list"});
  EXPECT_TRUE(empty.exited_with(0)) << empty.describe();
  EXPECT_EQ(empty.out, "no restrictions (every endpoint default-open)\n");
  // Listing an empty access list twice gives the same text, so the first listing changed nothing
  // that shows.
  EXPECT_EQ(access({"list"}).out, empty.out);
  auto empty_json = kyt.run({"--json", "endpoint", "access", "list"});
  EXPECT_EQ(empty_json.out, "{\n  \"entries\": []\n}\n");

  // Upper-case keys are stored and printed lower-case; a second allow keeps one copy.
  std::string upper = kNode;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < 2; ++i) {
    auto allowed = access({"allow", "alpha", upper});
    EXPECT_TRUE(allowed.exited_with(0)) << allowed.describe();
    EXPECT_EQ(allowed.err, "ACCESS_ALLOW:alpha:" + kNode + " (endpoint is now restricted)\n");
  }
  ASSERT_TRUE(access({"allow", "alpha", kOther}).exited_with(0));
  // The whole line is compared, so a second copy of kNode from the repeated allow would fail here.
  EXPECT_EQ(access({"list", "alpha"}).out, "RESTRICTED:alpha: " + kNode + ", " + kOther + "\n");
  EXPECT_EQ(read_file(file()).find(upper), std::string::npos);

  // Revoking both: the second leaves the endpoint locked.
  auto first = access({"revoke", "alpha", kOther});
  EXPECT_TRUE(first.exited_with(0));
  EXPECT_EQ(first.err, "ACCESS_REVOKE:alpha:" + kOther + "\n");
  // The key is given in upper case while the stored one is lower case: revoke has to normalise its
  // argument as allow does, or it would find nothing.
  auto last = access({"revoke", "alpha", upper});
  EXPECT_TRUE(last.exited_with(0)) << last.describe();
  // Removing the last key keeps the entry with an empty node list, which means refuse all. Only
  // open brings the endpoint back to default-open.
  EXPECT_EQ(last.err, "ACCESS_REVOKE:alpha:" + kNode +
                          "\nACCESS_LOCKED:alpha now refuses ALL unsolicited remote inbound; `kyt endpoint access "
                          "open alpha` returns it to default-open\n");
  EXPECT_EQ(access({"list", "alpha"}).out, "LOCKED:alpha (refuses all unsolicited remote inbound)\n");

  // beta has no folder under ulkery, unlike alpha and gamma, and allow still takes it.
  ASSERT_TRUE(access({"allow", "beta", kOther}).exited_with(0));
  EXPECT_EQ(access({"list"}).out, "LOCKED:alpha\nRESTRICTED:beta: " + kOther + "\n");
  auto json = kyt.run({"--json", "endpoint", "access", "list"});
  EXPECT_TRUE(json.exited_with(0));
  // A locked endpoint is listed with empty nodes and locked true, while a default-open one has no
  // entry at all, as the gamma query below shows.
  EXPECT_EQ(json.out, "{\n  \"entries\": [\n    {\n      \"endpoint\": \"alpha\",\n      \"nodes\": [],\n      "
                      "\"locked\": true\n    },\n    {\n      \"endpoint\": \"beta\",\n      \"nodes\": [\n        \"" +
                          kOther + "\"\n      ],\n      \"locked\": false\n    }\n  ]\n}\n");
  EXPECT_EQ(kyt.run({"--json", "endpoint", "access", "list", "gamma"}).out, "{\n  \"entries\": []\n}\n");

  // Nothing to revoke (any text), then open and open again.
  for (const std::string& node : {kNode, std::string("not a key")}) {
    auto missing = access({"revoke", "gamma", node});
    EXPECT_TRUE(missing.exited_with(1));
    EXPECT_EQ(missing.err, "ACCESS_NOT_LISTED:gamma:" + node + " (nothing revoked)\n");
  }
  auto opened = access({"open", "alpha"});
  EXPECT_TRUE(opened.exited_with(0));
  EXPECT_EQ(opened.err, "ACCESS_OPEN:alpha (back to default-open)\n");
  EXPECT_EQ(access({"list", "alpha"}).out, "OPEN:alpha (no restriction; any visible node may reach it)\n");
  // Opening an endpoint that has no entry still exits 0, so open can be repeated; only the text
  // differs.
  auto again = access({"open", "alpha"});
  EXPECT_TRUE(again.exited_with(0));
  EXPECT_EQ(again.err, "ACCESS_ALREADY_OPEN:alpha (no restriction existed)\n");
}

TEST_F(EndpointAccess, MalformedNodeKeysChangeNothing) {
  // One key of 63 digits, one of 65, and one of the right length 64 whose last character, g, is
  // not hex.
  for (const std::string& node : {kNode.substr(1), kNode + "a", kNode.substr(1) + "g"}) {
    auto r = access({"allow", "alpha", node});
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_EQ(r.err, "ACCESS_BAD_NODE: " + node + " is not a 64-hex node pubkey\n");
  }
  // The refusal comes before any write: not even an empty access list is left behind.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(EndpointAccess, ConcurrentAllowsLoseNothing) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<testing::ProcessResult> results(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The keys are
    // 63 a's plus a digit from 0 to 7, so all eight differ.
    threads.emplace_back([&, i] { results[i] = access({"allow", "alpha", std::string(63, 'a') + char('0' + i)}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.exited_with(0)) << r.describe();
  const std::string listed = access({"list", "alpha"}).out;
  // If two processes read the same old list and each wrote its own version back, one key would be
  // missing here although both commands exited 0.
  for (int i = 0; i < 8; ++i) EXPECT_NE(listed.find(std::string(63, 'a') + char('0' + i)), std::string::npos) << listed;
}

TEST_F(EndpointAccess, DamagedFileStaysAndSaysSo) {
  fs::create_directories(file().parent_path());
  // The JSON breaks off after the nodes array, with the entry, the entries array and the outer
  // object unclosed.
  const std::string damaged = "{\"entries\": [ {\"endpoint\": \"alpha\", \"nodes\": [\"" + kNode + "\"]";
  std::ofstream(file()) << damaged;

  auto listed = access({"list"});
  EXPECT_TRUE(listed.exited_with(1)) << listed.describe();
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err,
            "ACCESS_FAIL: access.json is damaged \u2014 every endpoint refuses unsolicited remote inbound until it is "
            "repaired\n");
  // Even open is refused, so no command replaces a list it could not read.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"allow", "alpha", kOther}, {"revoke", "alpha", kNode}, {"open", "alpha"}}) {
    auto r = access(args);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    EXPECT_NE(r.err.find("ACCESS_FAIL: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(file()), damaged);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  // No file with "damaged" in its name may appear beside the original, so the file is not set
  // aside under such a name either.
  for (const auto& n : names) EXPECT_EQ(n.find("damaged"), std::string::npos) << n;
}

}  // namespace
}  // namespace kyt
