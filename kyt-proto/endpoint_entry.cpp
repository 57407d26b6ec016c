/*
 * Maps registry rows to the state and the entry shown for an endpoint. availability_of folds the
 * four statuses into three, and both instance_online and build_registry_entry build on it, so a
 * change there reaches both. listed_status works on the row's status alone.
 */
#include "kyt-proto/endpoint_entry.h"

#include <utility>

namespace kyt::proto {

Availability availability_of(InstanceStatus status) {
  // A value matching no case falls through to Offline.
  switch (status) {
    case InstanceStatus::Active:
    case InstanceStatus::Dormant:
      return Availability::Online;
    case InstanceStatus::Suspended:
      return Availability::Suspended;
    case InstanceStatus::Offline:
      break;
  }
  return Availability::Offline;
}

bool instance_online(const Instance& row) { return availability_of(row.status) == Availability::Online && row.bound; }

InstanceStatus listed_status(const Instance& row) {
  return row.status == InstanceStatus::Suspended && !row.bound ? InstanceStatus::Offline : row.status;
}

EndpointEntry build_registry_entry(std::string endpoint_id, const Instance& row, std::string node_display,
                                   std::optional<std::string> controller) {
  EndpointEntry e;
  e.id = std::move(endpoint_id);
  e.node = row.node;
  e.recent_projects = row.recent_projects;
  e.controlled = row.controlled;
  e.adapter = row.adapter.value_or("");
  e.resources = row.resources.value_or("");
  e.availability = availability_of(row.status);
  // Reads the availability set just above, so the order of these two lines matters.
  e.unbound = e.availability == Availability::Online && !row.bound;
  // For other rows host_kind stays empty and host_flag has no value, which differs from false.
  if (row.harness_only) {
    e.host_kind = "live_agent";
    e.host_flag = false;
  }
  e.node_display = std::move(node_display);
  e.controller = std::move(controller);
  e.is_local = false;
  return e;
}

}  // namespace kyt::proto
