#pragma once
// The rows of the `--json` views of the read and status commands, and the
// one way those views are printed. Each row is a record whose keys are
// written in declaration order; a field commented "null" is written as null
// when absent, one commented "omitted" is left out when absent.
//
//   json::Value doc = json::Value::object();
//   doc.set("grants", json::to_value(rows));  // std::vector<GrantListRow>
//   return write_json_output(doc);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/local_perches.h"
#include "kyt-json/json_record.h"
#include "kyt-json/json_value.h"
#include "kyt-runtime/adapter_record.h"

namespace kyt::cli {

// `grant list`: {"grants": [...]}.
struct GrantListRow {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;  // null for a node-wide grant
};

// `notif list`: {"notifs": [...]}.
struct NotifListRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string state;
  std::string from_id;
  std::string head;
};

// `shell list`: {"owner": id, "shells": [...], "instantiable": [names]}.
struct ShellRow {
  std::string id;
  std::optional<std::string> alias;  // null
  std::string adapter;
  std::string status;
};

// `endpoint access list`: {"entries": [...]}.
struct AccessRow {
  std::string endpoint;
  std::vector<std::string> nodes;
  bool locked = false;  // the list admits no node at all
};

// `adapter list`: {"adapters": [...]}.
struct AdapterListRow {
  std::string name;
  std::string kind;                    // "Harness" or "Shell"
  std::string mode;                    // "Copy" or "Pointer"
  std::optional<std::string> version;  // null when the manifest does not load
  std::string source_dir;
  bool active = false;
};

// One node of a subnet in `subnet status`.
struct NodeRow {
  std::string node;
  std::optional<std::string> label;  // null
  std::uint64_t active = 0;          // instances that are online (proto::instance_online)
  std::uint64_t total = 0;           // instances whose status is not Offline
  bool online = false;
};

// `subnet status`: {"daemon_running": bool, "subnets": [...]}.
struct SubnetSummaryRow {
  std::string name;
  std::uint64_t node_count = 0;
  std::uint64_t endpoint_count = 0;
  std::vector<NodeRow> nodes;
};

// `daemon status`: rows under its "subnets" key.
struct SubnetStatusRow {
  std::string name;
  std::uint64_t nodes = 0;
  std::uint64_t endpoints = 0;
};

// One registry instance of an endpoint, in `endpoint list`.
struct RemoteEndpointRow {
  std::string id;
  std::string node;
  std::optional<std::string> node_label;  // null
  std::string status;
  std::optional<std::string> resources;      // null
  std::optional<std::string> endpoint_type;  // omitted
  std::optional<std::string> project;        // omitted
};

// `endpoint list`: rows under its "subnets" key.
struct SubnetEndpointsRow {
  std::string name;
  std::vector<RemoteEndpointRow> endpoints;
};

// One local perch: `endpoint list` "local", `daemon status` "local_endpoints".
struct PerchStatusRow {
  std::string id;
  std::string state;
  std::optional<std::string> address;  // null
  bool ready = false;
  bool alive = false;
  bool unbound = false;
  std::optional<std::string> project;  // omitted
};

// `endpoint list`: the caller's own endpoint under "self" (or null).
struct EndpointListRow {
  std::string id;
  std::optional<std::string> status;  // null
  std::optional<bool> ready;          // null
  std::optional<bool> alive;          // null
  bool unbound = false;
  std::optional<std::string> description;        // null
  std::optional<std::string> psyche_host_error;  // null
  std::optional<std::string> translation_fault;  // omitted
};

// Prints `doc` pretty (two spaces per level) with a line feed on standard
// output and returns 0. (The JSON writer has no failure for a json::Value,
// so the "JSON_ENCODE_FAIL: {}" line with exit code 1 cannot arise here.)
int write_json_output(const json::Value& doc);

// The daemon status rows of the local perches: same id, state, address and
// flags, never a project.
std::vector<PerchStatusRow> daemon_local_rows(const std::vector<LocalPerch>& perches);

// "Harness" or "Shell"; "Copy" or "Pointer": the texts of an adapter's kind
// and install mode in listings and outcome lines.
std::string_view adapter_kind_text(runtime::AdapterKind kind);
std::string_view adapter_mode_text(runtime::RecordMode mode);

// One row per registration, in order; "version" is the manifest's version,
// null when the manifest in `adapters_dir` does not load.
std::vector<AdapterListRow> build_adapter_list_rows(const std::vector<runtime::AdapterRecord>& registrations,
                                                    const std::filesystem::path& adapters_dir);

inline auto json_schema(json::For<GrantListRow>) {
  return json::record("GrantListRow", json::req("capability", &GrantListRow::capability),
                      json::req("agent", &GrantListRow::agent), json::req("node", &GrantListRow::node),
                      json::opt("qualifier", &GrantListRow::qualifier));
}
inline auto json_schema(json::For<NotifListRow>) {
  return json::record("NotifListRow", json::req("notif_id", &NotifListRow::notif_id),
                      json::req("subnet", &NotifListRow::subnet), json::req("kind", &NotifListRow::kind),
                      json::req("state", &NotifListRow::state), json::req("from_id", &NotifListRow::from_id),
                      json::req("head", &NotifListRow::head));
}
inline auto json_schema(json::For<ShellRow>) {
  return json::record("ShellRow", json::req("id", &ShellRow::id), json::opt("alias", &ShellRow::alias),
                      json::req("adapter", &ShellRow::adapter), json::req("status", &ShellRow::status));
}
inline auto json_schema(json::For<AccessRow>) {
  return json::record("AccessRow", json::req("endpoint", &AccessRow::endpoint), json::req("nodes", &AccessRow::nodes),
                      json::req("locked", &AccessRow::locked));
}
inline auto json_schema(json::For<AdapterListRow>) {
  return json::record(
      "AdapterListRow", json::req("name", &AdapterListRow::name), json::req("kind", &AdapterListRow::kind),
      json::req("mode", &AdapterListRow::mode), json::opt("version", &AdapterListRow::version),
      json::req("source_dir", &AdapterListRow::source_dir), json::req("active", &AdapterListRow::active));
}
inline auto json_schema(json::For<NodeRow>) {
  return json::record("NodeRow", json::req("node", &NodeRow::node), json::opt("label", &NodeRow::label),
                      json::req("active", &NodeRow::active), json::req("total", &NodeRow::total),
                      json::req("online", &NodeRow::online));
}
inline auto json_schema(json::For<SubnetSummaryRow>) {
  return json::record("SubnetSummaryRow", json::req("name", &SubnetSummaryRow::name),
                      json::req("node_count", &SubnetSummaryRow::node_count),
                      json::req("endpoint_count", &SubnetSummaryRow::endpoint_count),
                      json::req("nodes", &SubnetSummaryRow::nodes));
}
inline auto json_schema(json::For<SubnetStatusRow>) {
  return json::record("SubnetStatusRow", json::req("name", &SubnetStatusRow::name),
                      json::req("nodes", &SubnetStatusRow::nodes), json::req("endpoints", &SubnetStatusRow::endpoints));
}
inline auto json_schema(json::For<RemoteEndpointRow>) {
  return json::record(
      "RemoteEndpointRow", json::req("id", &RemoteEndpointRow::id), json::req("node", &RemoteEndpointRow::node),
      json::opt("node_label", &RemoteEndpointRow::node_label), json::req("status", &RemoteEndpointRow::status),
      json::opt("resources", &RemoteEndpointRow::resources),
      json::opt("endpoint_type", &RemoteEndpointRow::endpoint_type, json::skip_none),
      json::opt("project", &RemoteEndpointRow::project, json::skip_none));
}
inline auto json_schema(json::For<SubnetEndpointsRow>) {
  return json::record("SubnetEndpointsRow", json::req("name", &SubnetEndpointsRow::name),
                      json::req("endpoints", &SubnetEndpointsRow::endpoints));
}
inline auto json_schema(json::For<PerchStatusRow>) {
  return json::record("PerchStatusRow", json::req("id", &PerchStatusRow::id),
                      json::req("state", &PerchStatusRow::state), json::opt("address", &PerchStatusRow::address),
                      json::req("ready", &PerchStatusRow::ready), json::req("alive", &PerchStatusRow::alive),
                      json::req("unbound", &PerchStatusRow::unbound),
                      json::opt("project", &PerchStatusRow::project, json::skip_none));
}
inline auto json_schema(json::For<EndpointListRow>) {
  return json::record("EndpointListRow", json::req("id", &EndpointListRow::id),
                      json::opt("status", &EndpointListRow::status), json::opt("ready", &EndpointListRow::ready),
                      json::opt("alive", &EndpointListRow::alive), json::req("unbound", &EndpointListRow::unbound),
                      json::opt("description", &EndpointListRow::description),
                      json::opt("psyche_host_error", &EndpointListRow::psyche_host_error),
                      json::opt("translation_fault", &EndpointListRow::translation_fault, json::skip_none));
}

}  // namespace kyt::cli
