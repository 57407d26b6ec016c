/*
 * Runs answer_serve_probe against a scripted node and identity stores saved by the fixture. SetUp
 * arranges the subnets so that each refusal has a single cause, and ask() connects, hands over
 * stream 11 and returns the answer. For each call ask() also checks that exactly one write was
 * made and that it finished the stream, whether it held a reply or nothing.
 */
#include "kyt-remote/serve_probe_answer.h"

#include <gtest/gtest.h>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-remote/scripted_node_fake.h"
#include "test-support/kyt_env.h"

namespace kyt::remote {
namespace {

using testing::NodeScript;
using testing::ScriptedNode;

const std::string kMember(64, 'c');
const std::string kStranger(64, 'd');

class ServeProbeAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    store::SubnetStore subnets;
    for (const char* name : {"home", "away"}) subnets.subnets.push_back({name, std::string(40, 'a'), 1, {}, {}, "0", false});
    ASSERT_TRUE(subnets.save());
    ASSERT_TRUE(store::AttachmentStore::from_names(std::vector<std::string>{"away"}).save());
    store::RosterStore roster;
    // kMember is in the roster of all three names, so "away" can only fail for being detached and
    // "gone" only for being absent from the subnet store.
    for (const char* name : {"home", "away", "gone"}) roster.upsert_member(name, kMember, "m", "mid", {}, "0", 1);
    ASSERT_TRUE(roster.save());
  }

  // `already`: what the stream's handing over had read of it.
  std::expected<ServeProbeAnswered, ServeProbeError> ask(std::vector<std::string> chunks, std::string_view peer,
                                                         std::string* sent = nullptr, std::string already = "") {
    NodeScript script;
    script.chunks = std::move(chunks);
    ScriptedNode node(script);
    auto client = node.connect();
    EXPECT_TRUE(client);
    auto stream = subscribe_handed(*client, 11, 0);
    EXPECT_TRUE(stream);
    stream->received = std::move(already);
    auto answer = answer_serve_probe(*stream, peer);
    EXPECT_TRUE(client->sessions());  // a round trip: the answer's write has been read
    auto sends = node.sends();
    EXPECT_EQ(sends.size(), 1u);
    if (!sends.empty()) {
      EXPECT_TRUE(sends.back().finish);
    }
    if (sent) *sent = node.sent_text();
    return answer;
  }

  // Members are built in this order before SetUp runs, so the stores are saved inside the entered
  // environment; scope_ is destroyed before the home_ it came from.
  kyt::testing::KytEnv home_;
  kyt::testing::ScopedEnv scope_ = home_.enter();
};

TEST_F(ServeProbeAnswer, ServesOnlyHeldAttachedSubnetsToTheirMembers) {
  struct Case {
    std::string subnet;
    std::string peer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"home", kMember, true},
      {"away", kMember, false},    // detached
      {"gone", kMember, false},    // not held
      {"home", kStranger, false},  // held, but the asker is no member of it
  };
  for (const Case& c : cases) {
    std::string sent;
    // The leading reply record says true and must be skipped: a reader that settled on it would
    // never reach the subnet asked about.
    auto answer = ask({"{\"kind\":\"reply\",\"serving\":true}\n{\"kind\":\"request\",\"serve_probe\":\"" + c.subnet +
                       "\"}\n"},
                      c.peer, &sent);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, (ServeProbeAnswered{c.subnet, c.want})) << c.subnet;
    EXPECT_EQ(sent, c.want ? "{\"kind\":\"reply\",\"serving\":true}\n" : "{\"kind\":\"reply\",\"serving\":false}\n");
  }
}

TEST_F(ServeProbeAnswer, ARequestBegunInWhatWasHandedOverIsReadOnFromTheStream) {
  std::string sent;
  // The bytes already received end in "hom" and the first chunk starts with "e", so the request is
  // only complete, as "home", when both go through the same reader.
  auto answer = ask({"e\"}\n"}, kMember, &sent, "{\"kind\":\"request\",\"serve_probe\":\"hom");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, (ServeProbeAnswered{"home", true}));
  EXPECT_EQ(sent, "{\"kind\":\"reply\",\"serving\":true}\n");
}

TEST_F(ServeProbeAnswer, StreamEndingBeforeARequestIsClosedFromThisSide) {
  // The starting value shows that ask() really replaced the text, so the empty string below means
  // no data was sent.
  std::string sent = "unset";
  auto answer = ask({"{\"kind\":\"reply\",\"serving\":true}\n"}, kMember, &sent);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ServeProbeError{ServeProbeError::Kind::BadRequest, "stream ended before a request"}));
  EXPECT_EQ(sent, "");
}

}  // namespace
}  // namespace kyt::remote
