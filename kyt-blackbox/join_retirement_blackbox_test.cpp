// A re-installed machine joins again under a new node id: its data home
// (machine "boxb") pairs into subnet "lab" of a running member whose
// registry snapshot still holds rows of the machine's old id. The member's
// pairing responder retires the old id in its own files; an id with the
// same label and machine id heard just now is left alone. Both daemons run
// in this test program's private network namespace with only its loopback
// up; the peer pumps are off so that no registry merge rewrites the files
// looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-json/json_codec.h"
#include "kyt-pairing/totp.h"
#include "kyt-store/machine_id.h"
#include "kyt-store/read_text_file.h"

namespace kyt {
namespace {

using testing::eventually;
using testing::DaemonHome;

proto::Instance row(const std::string& node, const std::string& label, const std::string& mid) {
  proto::Instance i;
  i.node = node;
  i.epoch = 1;
  i.node_label = label;
  i.machine_id = mid;
  return i;
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

TEST(JoinRetirement, AJoinUnderANewIdRetiresTheMachinesOldIdInTheMembersFiles) {
  DaemonHome member("boxa"), joiner("boxb");  // the first one moves this program into its own namespace
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  store::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("lab"));
  const store::SubnetRecord held = *subnets.find("lab");
  member.hold(subnets);
  for (DaemonHome* home : {&member, &joiner}) home->configure(R"({"peer_pump": false})");
  member.start();
  joiner.start();
  const std::string member_id = member.id(), joiner_id = joiner.id();
  ASSERT_FALSE(member_id.empty());
  ASSERT_FALSE(joiner_id.empty());

  // Both homes run on this machine: the joiner presents its machine id.
  const auto machine = store::machine_id_from(store::system_machine_id_files(), joiner.identity() / "machine-id");
  ASSERT_TRUE(machine);
  const std::string mid = *machine;

  // The old id X of machine "boxb", an id Y that carries the same label and
  // machine id but was heard just now, an unrelated node Z, and an id queued
  // for eviction earlier.
  const std::string x(64, 'a'), y(64, 'e'), z(64, 'c'), earlier(64, '1');
  proto::SubnetRegistry reg;
  reg.by_id["alpha"] = {row(x, "boxb", mid), row(z, "other", "m2")};
  reg.by_id["beta"] = {row(x, "boxb", mid)};
  reg.by_id["gamma"] = {row(y, "boxb", mid)};
  reg.node_labels[x] = {"boxb", 1};
  member.write_snapshot("lab", reg);
  const auto registry = member.registry_dir();
  ASSERT_TRUE(daemon::write_json_atomic(daemon::heard_meta_path(registry),
                                        json::to_string_pretty(proto::LastHeard{{y, now_ms()}})));
  ASSERT_TRUE(daemon::write_json_atomic(daemon::repair_evict_path(registry), json::to_string_pretty(std::vector{earlier})));

  const std::uint64_t step = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count()) /
                             30;
  const std::string code = pairing::code_for_step(std::span<const std::uint8_t, 20>(*held.seed_bytes()), step);
  auto reply = joiner.client().pair_join({"lab", code, member.dial_addr()});
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(reply->ok) << json::to_string(*reply) << member.log() << joiner.log();

  const std::string paired = "PAIRED: joiner " + joiner_id + " recorded in subnet 'lab'";
  ASSERT_TRUE(eventually([&] { return member.log().find(paired) != std::string::npos; })) << member.log();
  const std::string log = member.log();
  EXPECT_NE(log.find("MACHINE_REKEYED:lab machine 'boxb' (id " + mid.substr(0, 8) +
                     "\u2026): last seen as aaaaaaaa\u2026, now presents " + joiner_id.substr(0, 8) +
                     "\u2026 (roster tombstoned \u2014 awareness only, not a block)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("last seen as eeeeeeee"), std::string::npos) << "an id heard just now stays\n" << log;

  const store::RosterStore roster = member.roster();
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0].pubkey_hex, x);
  EXPECT_EQ(roster.tombstones[0].subnet, "lab");
  EXPECT_TRUE(roster.is_member("lab", joiner_id));

  const auto after = proto::parse_subnet_registry(store::read_text_file(registry / "lab.json").value_or(""));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->by_id.contains("beta"));
  ASSERT_TRUE(after->by_id.contains("alpha"));
  ASSERT_EQ(after->by_id.at("alpha").size(), 1u);
  EXPECT_EQ(after->by_id.at("alpha")[0].node, z);
  ASSERT_TRUE(after->by_id.contains("gamma"));
  EXPECT_EQ(after->by_id.at("gamma").size(), 1u) << "the id heard just now keeps its rows";
  EXPECT_TRUE(after->node_labels.contains(x)) << "its node label stays";
  EXPECT_EQ(json::from_str<std::vector<std::string>>(
                store::read_text_file(daemon::repair_evict_path(registry)).value_or("")),
            (std::vector{earlier, x}));
}

}  // namespace
}  // namespace kyt
