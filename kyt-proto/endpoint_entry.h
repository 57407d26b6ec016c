#pragma once
// The entry that the endpoint listing and the picker show for one endpoint,
// and how it is made from a registry row of another node.
#include <optional>
#include <string>
#include <vector>

#include "kyt-proto/subnet_registry.h"

namespace kyt::proto {

enum class Availability { Online, Suspended, Offline };

struct EndpointEntry {
  std::string id;
  std::string node_display;  // the node as shown to people
  std::string node;          // the node id
  std::string adapter;       // empty when none
  std::vector<std::string> recent_projects;
  std::string resources;  // empty when none
  std::optional<std::string> controller;
  bool controlled = false;
  Availability availability = Availability::Offline;
  bool unbound = false;
  std::string host_kind;
  std::optional<bool> host_flag;
  bool is_local = false;  // true only for entries made from a perch on this machine

  bool operator==(const EndpointEntry&) const = default;
};

// Active and Dormant rows are Online (up, with or without a controller
// attached), Suspended and Offline rows are as they say.
Availability availability_of(InstanceStatus status);

// Whether a row's endpoint takes messages as they come: Online and bound to
// its session, as the endpoint listing shows ONLINE. A rest state other than
// suspended (dormant once an attach ended) says who drives it, not whether
// it is up.
bool instance_online(const Instance& row);

// The status a row's own node lists its endpoint with. A node advertises an
// endpoint whose program is not running (its perch not live, and not
// unbound) as Suspended and not bound, and lists it OFFLINE itself: such a
// row reads Offline here. The row keeps its status in the registry, so
// target resolution still takes it and a message sent to it is spooled on
// its node until the program runs again.
InstanceStatus listed_status(const Instance& row);

// The entry of `endpoint_id` for a registry row: Active and Dormant rows are
// Online (unbound when the row is not bound), Suspended and Offline rows are
// never unbound; a harness-only row has host kind "live_agent" with the flag
// false. `node_display` and `controller` are put in as given.
EndpointEntry build_registry_entry(std::string endpoint_id, const Instance& row, std::string node_display,
                                   std::optional<std::string> controller);

}  // namespace kyt::proto
