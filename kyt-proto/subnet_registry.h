#pragma once
// Registry snapshots: per subnet, which endpoint ids run on which nodes and
// in what state, and each node's display label.
//
// A snapshot file "<subnet>.json" in identity/registry holds one
// SubnetRegistry in the pretty form; the registry gossip carries single
// Instance rows in the compact form. Both forms are read by the record kit:
//
//   json::from_str<SubnetRegistry>(file_text)    // errors with line/column
//   json::from_value<Instance>(line["instance"]) // a row inside a parsed line
//   json::to_string_pretty(snapshot)             // the file's text
//   json::to_string(instance)                    // the wire form
//
// Reading an Instance: node, status and epoch are required (the first one
// missing is reported); every other key may be absent, and "bound" then
// reads as TRUE. Optional texts and last_active_ms also take null as absent;
// lists and flags do not. The array form needs its first three elements;
// the rest may be cut off. Unknown keys are skipped with their values.
// Writing leaves out absent optionals, empty lists and false harness_only /
// controlled flags; "bound" is always written. "hosted_session" is an
// extension (object form only): a node that does not know it writes none,
// and a peer that does not know the key skips it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-json/json_record.h"

namespace kyt::proto {

// The state of an endpoint on its node, written as its name.
enum class InstanceStatus { Active, Dormant, Suspended, Offline };

inline auto json_schema(json::For<InstanceStatus>) {
  return json::enumeration<InstanceStatus>({{InstanceStatus::Active, "Active"},
                                            {InstanceStatus::Dormant, "Dormant"},
                                            {InstanceStatus::Suspended, "Suspended"},
                                            {InstanceStatus::Offline, "Offline"}});
}

// One endpoint id on one node.
struct Instance {
  std::string node;  // hosting node: its public key as 64 lower-case hex digits
  InstanceStatus status = InstanceStatus::Active;
  std::uint64_t epoch = 0;  // the advertising node's epoch counter
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;
  bool bound = true;
  std::optional<std::string> controller_node;
  bool harness_only = false;
  std::optional<std::string> adapter;
  std::vector<std::string> recent_projects;
  bool controlled = false;
  // Whether kyt hosts a session (a terminal to attach to) for the endpoint
  // on its node; absent when the node did not say (a node of an earlier
  // build, or one whose broker did not answer).
  std::optional<bool> hosted_session;

  bool operator==(const Instance&) const = default;
};

inline auto json_schema(json::For<Instance>) {
  using json::def;
  using json::req;
  using json::skip_default;
  // clang-format off
  return json::record("Instance",
                      req("node", &Instance::node),
                      req("status", &Instance::status),
                      req("epoch", &Instance::epoch),
                      def("resources", &Instance::resources, skip_default),
                      def("last_active_ms", &Instance::last_active_ms, skip_default),
                      def("shell_adapters", &Instance::shell_adapters, skip_default),
                      def("node_label", &Instance::node_label, skip_default),
                      def("machine_id", &Instance::machine_id, skip_default),
                      def("endpoint_type", &Instance::endpoint_type, skip_default),
                      def("bound", &Instance::bound, true),
                      def("controller_node", &Instance::controller_node, skip_default),
                      def("harness_only", &Instance::harness_only, skip_default),
                      def("adapter", &Instance::adapter, skip_default),
                      def("recent_projects", &Instance::recent_projects, skip_default),
                      def("controlled", &Instance::controlled, skip_default),
                      json::ext("hosted_session", &Instance::hosted_session));
  // clang-format on
}

// A node's display label and the epoch at which the node made it.
struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
};

inline auto json_schema(json::For<NodeLabel>) {
  return json::record("NodeLabel", json::req("label", &NodeLabel::label), json::req("epoch", &NodeLabel::epoch));
}

// The snapshot of one subnet. Both maps are ordered by the bytes of their
// keys, which is also the order in which they are written.
struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;  // endpoint id -> one row per hosting node
  std::map<std::string, NodeLabel> node_labels;        // node id -> label
  // The nodes that said their daemon stopped (it closed its connections)
  // and were not heard from since: their rows are Offline but still listed
  // under them, and an id that lives there is found there.
  std::set<std::string> stopped_nodes;
  // In memory only, never written: (endpoint id, node id) -> when this node
  // first saw that row Offline (Unix milliseconds). Empty after a load.
  std::map<std::pair<std::string, std::string>, std::uint64_t> offline_since;

  bool operator==(const SubnetRegistry&) const = default;
};

inline auto json_schema(json::For<SubnetRegistry>) {
  return json::record("SubnetRegistry", json::def("by_id", &SubnetRegistry::by_id),
                      json::def("node_labels", &SubnetRegistry::node_labels),
                      json::ext("stopped_nodes", &SubnetRegistry::stopped_nodes));
}

// Whether `row` is up on its node (Active or Dormant) and its node said it
// hosts no session for it (a listener in a terminal of its own): there is
// nothing to attach to. A row that does not say is not such a row.
bool row_has_no_hosted_session(const Instance& row);

// Whether `row` is listed to a person: a row not Offline, or the Offline
// row of a node whose daemon stopped (its endpoints wait there for it).
bool row_is_listed(const SubnetRegistry& registry, const Instance& row);

// "heard.meta" beside the snapshots: node id -> when that node was last
// heard from (Unix milliseconds).
using LastHeard = std::map<std::string, std::uint64_t>;

// The snapshot held in `text` (one JSON value, white space around it), or
// the decode error with its position.
std::expected<SubnetRegistry, json::Error> parse_subnet_registry(std::string_view text);

// The pretty text of a snapshot file (no line feed after the last brace).
std::string subnet_registry_text(const SubnetRegistry& registry);
// The same text appended to `out`.
void append_subnet_registry_text(std::string& out, const SubnetRegistry& registry);

// The last-heard map held in `text`, or the decode error; any value that is
// not a non-negative 64-bit integer fails the whole map.
std::expected<LastHeard, json::Error> parse_last_heard(std::string_view text);

// Every snapshot of the folder `dir`: one entry per file whose extension is
// exactly ".json", keyed by the file name without it, in byte order of the
// name. A file whose name or contents are not UTF-8, that cannot be read or
// does not decode is left out; a folder that is missing or cannot be listed
// gives an empty map. When `damaged` is given, each file left out because
// its contents are not UTF-8 or do not decode is added to it with the reason.
struct DamagedSnapshot {
  std::filesystem::path path;
  std::string problem;
};
std::map<std::string, SubnetRegistry> load_subnet_registries(const std::filesystem::path& dir,
                                                             std::vector<DamagedSnapshot>* damaged = nullptr);

}  // namespace kyt::proto
