/*
 * Checks how build_registry_entry turns a registry row into an entry. The first test runs status
 * and bound pairs through it to see which give unbound, and the second follows the copied fields,
 * the defaults for absent ones and the host kind.
 */
#include "kyt-proto/endpoint_entry.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(BuildRegistryEntry, AvailabilityAndUnbound) {
  struct Case {
    InstanceStatus status;
    bool bound;
    Availability availability;
    bool unbound;
  };
  // Unbound needs an Online row that is not bound: the Dormant row qualifies, the Suspended one
  // does not. The last case shows that being bound does not lift an Offline row.
  const Case cases[] = {
      {InstanceStatus::Active, true, Availability::Online, false},
      {InstanceStatus::Active, false, Availability::Online, true},
      {InstanceStatus::Dormant, false, Availability::Online, true},
      {InstanceStatus::Suspended, false, Availability::Suspended, false},
      {InstanceStatus::Offline, false, Availability::Offline, false},
      {InstanceStatus::Offline, true, Availability::Offline, false},
  };
  for (const Case& c : cases) {
    Instance row;
    row.node = "n";
    row.status = c.status;
    row.bound = c.bound;
    const EndpointEntry e = build_registry_entry("id", row, "box (nnnnnnnn…)", std::nullopt);
    EXPECT_EQ(e.availability, c.availability) << static_cast<int>(c.status);
    EXPECT_EQ(e.unbound, c.unbound) << static_cast<int>(c.status) << " bound=" << c.bound;
  }
}

TEST(BuildRegistryEntry, CopiesFieldsAndHostKind) {
  Instance row;
  row.node = "node-id";
  row.recent_projects = {"/p"};
  row.controlled = true;
  EndpointEntry plain = build_registry_entry("e1", row, "disp", std::string("ctl"));
  EXPECT_EQ(plain.id, "e1");
  EXPECT_EQ(plain.node, "node-id");
  EXPECT_EQ(plain.node_display, "disp");
  EXPECT_EQ(plain.controller, "ctl");
  EXPECT_EQ(plain.recent_projects, std::vector<std::string>{"/p"});
  EXPECT_TRUE(plain.controlled);
  EXPECT_EQ(plain.adapter, "");
  EXPECT_EQ(plain.resources, "");
  EXPECT_EQ(plain.host_kind, "");
  // Tests that the optional is empty; a flag holding false would fail here.
  EXPECT_FALSE(plain.host_flag);
  EXPECT_FALSE(plain.is_local);

  // The same row is reused, so what differs now comes from these three fields and the missing
  // controller.
  row.adapter = "claude";
  row.resources = "gpu";
  row.harness_only = true;
  EndpointEntry harness = build_registry_entry("e1", row, "disp", std::nullopt);
  EXPECT_EQ(harness.adapter, "claude");
  EXPECT_EQ(harness.resources, "gpu");
  EXPECT_EQ(harness.host_kind, "live_agent");
  // Compares the held value, so an absent flag would not pass.
  EXPECT_EQ(harness.host_flag, false);
}

}  // namespace
}  // namespace kyt::proto
