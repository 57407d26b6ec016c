// An endpoint id that two machines took before either heard the other (as
// across a partition that healed): once they talk, one machine holds it on
// both, the other's daemon says the collision and its `kyt ready` that the
// id is live there too; when the holder stops it, the id is found where it
// still runs.
#include <gtest/gtest.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-proto/subnet_registry.h"
#include "test-support/send_lines.h"

namespace kyt {
namespace {

using testing::DaemonHome;

constexpr std::string_view kPumps = R"({"registry_pump_period_ms": 500, "notif_pump_period_ms": 500})";

// The row `of` holds of "dup" in `home`'s copy of the registry, if any.
std::optional<proto::Instance> dup_row(const DaemonHome& home, const std::string& of) {
  auto snap = proto::parse_subnet_registry(testing::read_file(home.registry_dir() / "home.json"));
  if (!snap) return std::nullopt;
  for (const proto::Instance& row : snap->by_id["dup"])
    if (row.node == of) return row;
  return std::nullopt;
}

bool live(const std::optional<proto::Instance>& row) {
  return row && row->status == proto::InstanceStatus::Active && row->bound;
}

TEST(CollidedId, AfterTheyMeetOneHoldsItAndWhenThatOneStopsTheOtherHasIt) {
  DaemonHome a{"alpha"}, b{"beta"};  // the first world moves this program into its own namespace
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  // No peer pump at first: each machine takes "dup" before hearing the other.
  a.configure(testing::kNoPump);
  b.configure(testing::kNoPump);
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
  const std::string a_id = a.id(), b_id = b.id();
  auto on_a = std::make_unique<cli::test::BackgroundKyt>(a.env, std::vector<std::string>{"ready", "dup"},
                                                         a.env.root() / "bg");
  auto on_b = std::make_unique<cli::test::BackgroundKyt>(b.env, std::vector<std::string>{"ready", "dup"},
                                                         b.env.root() / "bg");
  ASSERT_TRUE(on_a->wait_err("READY:dup\n")) << on_a->err();
  ASSERT_TRUE(on_b->wait_err("READY:dup\n")) << on_b->err();

  // Each one's registry holds its own row of dup; then the machines talk.
  for (DaemonHome* home : {&a, &b}) {
    ASSERT_TRUE(home->run({"daemon", "stop", "--force"}).exited_with(0));
    proto::SubnetRegistry own;
    proto::Instance row;
    row.node = home == &a ? a_id : b_id;
    row.epoch = 1;
    own.by_id["dup"] = {row};
    home->write_snapshot("home", own);
    home->configure(kPumps);
    ASSERT_NO_FATAL_FAILURE(home->start());
  }
  a.remember_address_of(b);
  b.remember_address_of(a);
  // The lower node id keeps it, on both machines alike.
  const bool a_keeps = a_id < b_id;
  DaemonHome& keeper = a_keeps ? a : b;
  DaemonHome& yielder = a_keeps ? b : a;
  const std::string& keeper_id = a_keeps ? a_id : b_id;
  const std::string& yielder_id = a_keeps ? b_id : a_id;
  auto& yielder_ready = a_keeps ? on_b : on_a;
  auto& keeper_ready = a_keeps ? on_a : on_b;
  const auto logs = [&] {
    return "A:\n" + a.log() + testing::read_file(a.registry_dir() / "home.json") + "\nB:\n" + b.log() +
           testing::read_file(b.registry_dir() / "home.json");
  };
  ASSERT_TRUE(testing::eventually([&] {
    return live(dup_row(keeper, keeper_id)) && live(dup_row(yielder, keeper_id)) &&
           !live(dup_row(keeper, yielder_id)) && !live(dup_row(yielder, yielder_id));
  })) << logs();
  EXPECT_TRUE(testing::eventually([&] {
    return yielder.log().find("REGISTRY_COLLISION:home:endpoint id 'dup' already exists in this subnet on node(s): " +
                              keeper_id) != std::string::npos;
  })) << logs();
  EXPECT_EQ(keeper.log().find("REGISTRY_COLLISION"), std::string::npos) << logs();
  EXPECT_TRUE(yielder_ready->wait_err("  note: dup is live on ")) << yielder_ready->err();
  EXPECT_EQ(keeper_ready->err().find("note:"), std::string::npos) << keeper_ready->err();
  // Sent from the holder's machine, dup is its own; from the other
  // machine too a plain dup reaches the holder, not the program that runs
  // on there, and a ring there is not waited on.
  auto kept = keeper.run({"send", "dup", "--from", "carol"}, "for the holder\n");
  EXPECT_EQ(kept.err, "SENT:dup\n") << kept.describe();
  auto there = yielder.run({"send", "dup", "--from", "carol"}, "from the other\n");
  EXPECT_TRUE(testing::sent_wan_line(there.err, "dup@" + keeper_id)) << there.describe();
  EXPECT_TRUE(keeper_ready->wait_out("<EVENT type=\"msg\" from=\"carol\">from the other</EVENT>\n"))
      << keeper_ready->out();
  auto rang = yielder.run({"ring", "dup", "--from", "carol", "--timeout", "1"}, "ring\n");
  EXPECT_TRUE(rang.err.starts_with("RING_LOCAL_ONLY:dup")) << rang.describe();
  EXPECT_EQ(yielder_ready->out(), "");

  // The holder stops its dup: the other's is listed on both, and reached.
  keeper_ready.reset();
  auto stopped = keeper.run({"endpoint", "stop", "dup"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_TRUE(testing::eventually([&] {
    return live(dup_row(keeper, yielder_id)) && live(dup_row(yielder, yielder_id)) &&
           !live(dup_row(yielder, keeper_id));
  })) << logs();
  auto sent = yielder.run({"send", "dup", "--from", "carol"}, "for the other\n");
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
  EXPECT_EQ(sent.err, "SENT:dup\n");
  EXPECT_TRUE(yielder_ready->wait_out("<EVENT type=\"msg\" from=\"carol\">for the other</EVENT>\n"))
      << yielder_ready->out();
}

}  // namespace
}  // namespace kyt
