// An endpoint id that two machines took before either heard the other:
// both keep telling the other what they do with it, so the one that stops
// it is listed stopped there, and the id is then found where it lives on.
#include <gtest/gtest.h>

#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-blackbox/daemon_home_test_support.h"
#include "kyt-proto/subnet_registry.h"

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

TEST(CollidedId, TheMachineThatStopsItIsListedStoppedByTheOther) {
  DaemonHome a{"alpha"}, b{"beta"};  // the first world moves this program into its own namespace
  if (!testing::loopback_only()) GTEST_SKIP() << "no private network namespace here";
  // No peer pump at first: each machine takes "dup" before hearing the other.
  a.configure(testing::kNoPump);
  b.configure(testing::kNoPump);
  ASSERT_NO_FATAL_FAILURE(testing::start_paired_on_loopback(a, b));
  const std::string a_id = a.id(), b_id = b.id();
  auto on_a = std::make_unique<cli::test::BackgroundKyt>(a.env, std::vector<std::string>{"ready", "dup"},
                                                         a.env.root() / "bg");
  cli::test::BackgroundKyt on_b(b.env, {"ready", "dup"}, b.env.root() / "bg");
  ASSERT_TRUE(on_a->wait_err("READY:dup\n")) << on_a->err();
  ASSERT_TRUE(on_b.wait_err("READY:dup\n")) << on_b.err();

  // Each one's registry holds its own row of dup; then the machines talk,
  // and each lists the other's dup too.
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
  ASSERT_TRUE(testing::eventually([&] { return live(dup_row(b, a_id)) && live(dup_row(a, b_id)); }))
      << a.log() << b.log();

  // A stops its dup: B hears of it, and dup is B's alone to be reached.
  on_a.reset();
  auto stopped = a.run({"endpoint", "stop", "dup"});
  ASSERT_TRUE(stopped.exited_with(0)) << stopped.describe();
  EXPECT_TRUE(testing::eventually([&] {
    auto row = dup_row(b, a_id);
    return row && !live(row);
  })) << a.log() << b.log();
  EXPECT_TRUE(live(dup_row(b, b_id)));
  auto sent = b.run({"send", "dup", "--from", "carol"}, "for b\n");
  EXPECT_TRUE(sent.exited_with(0)) << sent.describe();
  EXPECT_EQ(sent.err, "SENT:dup\n");
  EXPECT_TRUE(on_b.wait_out("<EVENT type=\"msg\" from=\"carol\">for b</EVENT>\n")) << on_b.out();
}

}  // namespace
}  // namespace kyt
