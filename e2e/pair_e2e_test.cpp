// Pairing three machines the way a person does: a subnet created on A shows
// its code, B joins with it, a wrong code fails and leaves no trace on
// either side, C joins the same way, and `subnet status` on every node then
// lists all three.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-pairing/totp.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::e2e {
namespace {

using namespace std::chrono_literals;

// The trust files a join may change, by name.
std::map<std::string, std::string> trust_files(const Node& node) {
  std::map<std::string, std::string> out;
  for (const char* f : {"subnet.json", "roster.json", "peer-addrs.json"}) {
    const auto p = node.home() / "identity" / f;
    out[f] = std::filesystem::exists(p) ? testing::read_file(p) : "<absent>";
  }
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The code `member` showed for the step before the current one.
std::string previous_code(const Node& member, const std::string& subnet) {
  const store::SubnetStore held = store::SubnetStore::load_from(member.home() / "identity" / "subnet.json");
  const store::SubnetRecord* r = held.find(subnet);
  if (!r || !r->seed_bytes()) return "";
  return pairing::code_for_step(std::span<const std::uint8_t, 20>(*r->seed_bytes()), unix_now() / 30 - 1);
}

TEST(PairE2e, ThreeMachinesPairAndAWrongCodeLeavesNoTrace) {
  Cluster c({.ipv4_prefix = "10.91.1"});
  ASSERT_TRUE(c.started()) << c.start_error();
  Node &a = c[0], &b = c[1], &g = c[2];

  auto created = a.kyt({"subnet", "create", "lab"});
  ASSERT_TRUE(created.exited_with(0)) << created.describe();
  EXPECT_EQ(created.err, "SUBNET CREATED: lab (this node is the sole seed-holder)\n");
  const auto shown = testing::lines_of(created.out);
  ASSERT_GE(shown.size(), 2u) << created.out;
  EXPECT_TRUE(is_code(shown[0])) << created.out;
  EXPECT_TRUE(shown[1].starts_with("otpauth://totp/kyt:lab?secret=")) << created.out;
  EXPECT_NE(created.out.find("Run `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join lab --code <code>` on "
                             "other machines to have them join.\n"),
            std::string::npos);

  // A code read just as it rotated, once the back-off of an earlier wrong
  // code has passed: the first ceremony fails against the new step, and the
  // member, backed off for that failure, turns away the retry against the
  // step before. The join says it was held off, and for how long.
  auto wrong_b = b.kyt({"subnet", "join", "lab", "--code", wrong_code(a, "lab")}, std::nullopt, 150s);
  ASSERT_TRUE(wrong_b.exited_with(1)) << wrong_b.describe();
  ASSERT_NE(wrong_b.err.find("JOIN_FAIL:lab: wrong code"), std::string::npos) << wrong_b.err;
  const auto backed_off = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < backed_off || unix_now() % 30 > 20) std::this_thread::sleep_for(200ms);
  auto rotated = b.kyt({"subnet", "join", "lab", "--code", previous_code(a, "lab")}, std::nullopt, 150s);
  EXPECT_TRUE(rotated.exited_with(1)) << rotated.describe();
  EXPECT_TRUE(testing::lines_of(rotated.err).back().starts_with(
      "JOIN_RATE_LIMITED:lab: too many failed attempts \u2014 this code was not checked (every join is held off for "
      "now, right code or wrong) \u2014 retry in "))
      << rotated.err << a.log();
  EXPECT_EQ(rotated.err.find("wrong code"), std::string::npos) << rotated.err;

  auto joined_b = join(b, a, "lab");
  ASSERT_TRUE(joined_b.exited_with(0)) << joined_b.describe() << c.logs();
  EXPECT_TRUE(joined_b.out.starts_with("JOINED SUBNET: lab\n")) << joined_b.out;
  EXPECT_NE(joined_b.err.find("Machines in \"lab\" will see each other shortly"), std::string::npos) << joined_b.err;

  // A wrong code from C: refused, and neither A nor C keeps anything of it
  // (A's own files go on changing with B's gossip: C is not in them).
  const std::string g_id = g.node_id();
  ASSERT_EQ(g_id.size(), 64u);
  const auto a_before = trust_files(a), g_before = trust_files(g);
  auto wrong = g.kyt({"subnet", "join", "lab", "--code", wrong_code(a, "lab")}, std::nullopt, 150s);
  EXPECT_TRUE(wrong.exited_with(1)) << wrong.describe();
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(testing::lines_of(wrong.err).back(),
            "JOIN_FAIL:lab: wrong code \u2014 read the CURRENT code off the member machine (`sudo "
            "--preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code`) "
            "and retry")
      << wrong.err;
  const auto a_after = trust_files(a);
  EXPECT_EQ(a_after.at("subnet.json"), a_before.at("subnet.json"));
  for (const auto& [file, text] : a_after) EXPECT_EQ(text.find(g_id), std::string::npos) << file << ": " << text;
  EXPECT_EQ(trust_files(g), g_before);
  auto g_status = g.kyt({"subnet", "status"});
  EXPECT_EQ(g_status.out.find("SUBNET lab"), std::string::npos) << g_status.out;

  // The right code after the member's back-off.
  auto joined_g = join(g, a, "lab");
  ASSERT_TRUE(joined_g.exited_with(0)) << joined_g.describe() << c.logs();
  EXPECT_TRUE(joined_g.out.starts_with("JOINED SUBNET: lab\n")) << joined_g.out;

  // Every node lists all three, the other two online.
  for (std::size_t i = 0; i < c.size(); ++i) {
    std::string seen;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto r = c[i].kyt({"subnet", "status", "--nodes"});
          seen = r.out;
          for (std::size_t j = 0; j < c.size(); ++j)
            if (j != i && !shows_online(seen, c[j].name())) return false;
          return seen.starts_with("SUBNET lab\n");
        },
        60s))
        << c[i].name() << ":\n"
        << seen << c.logs();
  }
}

}  // namespace
}  // namespace kyt::e2e
