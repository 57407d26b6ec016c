#pragma once
// The records of the two feeds nodes push to each other; the receiving node
// writes nothing back.
//
// NotifRecord: tagged by "kind" with the single value "row"; one
// notification row, nested as an object (store::NotifRow's JSON form).
//
// RegistryFeedRecord: untagged, one of two forms told apart by their keys,
// tried in this order: RegistryUpdate (subnet, endpoint_id, instance) and
// NodeLabelUpdate (subnet, node, label, epoch). A line that is neither fails
// with "data did not match any variant of untagged enum RegistryFeedRecord".
// The reader checks shape only: which rows a peer may speak for (its own
// node, subnets it proved) is the feed service's to judge.
#include <cstdint>
#include <string>
#include <variant>

#include "kyt-json/json_union.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/notif_store.h"

namespace kyt::wire {

struct NotifRowRecord {
  store::NotifRow row;
  bool operator==(const NotifRowRecord&) const = default;
};

inline auto json_schema(json::For<NotifRowRecord>) {
  return json::record("NotifRecord::Row", json::req("row", &NotifRowRecord::row));
}

struct NotifRecord : std::variant<NotifRowRecord> {
  using variant::variant;
};

inline auto json_schema(json::For<NotifRecord>) { return json::tagged<NotifRecord>("NotifRecord", "kind", {"row"}); }

struct RegistryUpdate {
  std::string subnet;
  std::string endpoint_id;
  proto::Instance instance;
  bool operator==(const RegistryUpdate&) const = default;
};

inline auto json_schema(json::For<RegistryUpdate>) {
  return json::record("RegistryUpdate", json::req("subnet", &RegistryUpdate::subnet),
                      json::req("endpoint_id", &RegistryUpdate::endpoint_id),
                      json::req("instance", &RegistryUpdate::instance));
}

struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  std::uint64_t epoch = 0;
  bool operator==(const NodeLabelUpdate&) const = default;
};

inline auto json_schema(json::For<NodeLabelUpdate>) {
  return json::record("NodeLabelUpdate", json::req("subnet", &NodeLabelUpdate::subnet),
                      json::req("node", &NodeLabelUpdate::node), json::req("label", &NodeLabelUpdate::label),
                      json::req("epoch", &NodeLabelUpdate::epoch));
}

struct RegistryFeedRecord : std::variant<RegistryUpdate, NodeLabelUpdate> {
  using variant::variant;
};

inline auto json_schema(json::For<RegistryFeedRecord>) {
  return json::untagged<RegistryFeedRecord>("RegistryFeedRecord");
}

}  // namespace kyt::wire
