/*
 * Tests the access decision twice: on stores built in memory, then through files in a temporary
 * data home. The file test builds up its state step by step, so the order of its writes and checks
 * matters.
 */
#include "kyt-identity/peer_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kyt-identity/node_key_file.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kSelf(64, 'f');

TEST(PeerAccess, Decisions) {
  AccessStore access;
  access.entries.push_back({"locked", {kA, kB}, {}});
  // An entry with an empty list is not the same as no entry: "closed" refuses other nodes, while
  // "open", which has no entry, admits them.
  access.entries.push_back({"closed", {}, {}});
  struct Case {
    std::string_view endpoint;
    std::string peer;
    bool bypass;
    bool denied;
  };
  const Case cases[] = {
      {"open", kC, false, false},      // no entry: open to every node
      {"locked", kA, false, false},    // listed
      {"locked", kB, false, false},    // listed
      {"locked", kC, false, true},     // not listed
      {"locked", kC, true, false},     // recent contact bypass
      {"closed", kC, false, true},     // an empty list refuses every other node
      {"closed", kSelf, false, false},  // this node itself
      {"locked", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false, true},  // exact bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer_denied_access_with(kSelf, access, c.endpoint, c.peer, c.bypass), c.denied)
        << c.endpoint << " " << c.peer.substr(0, 4) << " bypass=" << c.bypass;
  // Without a known own id, the self test is skipped.
  EXPECT_TRUE(peer_denied_access_with(std::nullopt, access, "closed", kSelf, false));
}

TEST(PeerAccess, DamagedAccessFileFailsClosed) {
  AccessStore damaged;
  // The store has no entries, so without this flag "any" would be open to every node. The checks
  // below show that the flag refuses a stranger but still yields to the bypass and to the node
  // itself.
  damaged.damaged = true;
  EXPECT_TRUE(peer_denied_access_with(kSelf, damaged, "any", kA, false));
  EXPECT_FALSE(peer_denied_access_with(kSelf, damaged, "any", kA, true));
  EXPECT_FALSE(peer_denied_access_with(kSelf, damaged, "any", kSelf, false));
}

// Points KYT_HOME at a fresh directory for each test and puts the earlier state back afterwards.
class PeerAccessFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("KYT_HOME");
    // Kept apart from the text, because a variable that was unset must be unset again and not
    // restored as an empty one.
    had_home_ = saved != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (saved) saved_home_ = saved;
    ::setenv("KYT_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_home_) ::setenv("KYT_HOME", saved_home_.c_str(), 1);
    else ::unsetenv("KYT_HOME");
  }
  testing::TempDir home_;
  bool had_home_ = false;
  std::string saved_home_;
};

TEST_F(PeerAccessFiles, ReadsTheStoresOfTheDataHome) {
  // Nothing on disk: open, and no key is created by the check.
  EXPECT_FALSE(peer_denied_access("ep", kA, false));
  // The check had to look for this node's own id, and that lookup must not mint a key.
  EXPECT_FALSE(std::filesystem::exists(node_key_path()));

  home_.write("identity/trust/access.json", "{\"entries\":[{\"endpoint\":\"ep\",\"nodes\":[\"" + kA + "\"]}]}");
  EXPECT_FALSE(peer_denied_access("ep", kA, false));
  EXPECT_TRUE(peer_denied_access("ep", kB, false));

  auto key = load_or_create_node_key(node_key_path());
  ASSERT_TRUE(key);
  const std::string self = proto::key_to_hex(key->verifying_key().bytes());
  // The list for "ep" holds only kA, so this passes by the self test alone, now that a key file
  // exists.
  EXPECT_FALSE(peer_denied_access("ep", self, false));

  home_.write("identity/trust/recent-outbound.json",
              "{\"rows\":[{\"endpoint\":\"ep\",\"node\":\"" + kB + "\",\"ts_ms\":1000000}]}");
  // The row is stamped 1000000 and the window is 900000 ms: at 1900000 the age is exactly 900000
  // and still counts, one millisecond later it does not. At 5 the stamp lies in the future, so the
  // age is 0.
  EXPECT_TRUE(recent_outbound_allows("ep", kB, 1900000));
  EXPECT_FALSE(recent_outbound_allows("ep", kB, 1900001));
  EXPECT_TRUE(recent_outbound_allows("ep", kB, 5));
  EXPECT_FALSE(recent_outbound_allows("other", kB, 1000000));

  // "unlisted" had no entry in the file before and would have been open; the refusal comes from
  // the damage alone.
  home_.write("identity/trust/access.json", "{not json");
  EXPECT_TRUE(peer_denied_access("unlisted", kA, false));
}

}  // namespace
}  // namespace kyt::store
