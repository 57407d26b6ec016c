#pragma once
// The report of `subnet status`: which subnets this machine holds, how many
// nodes and endpoints each counts and, per node, whether it is reachable
// and how many of its endpoints are up. Built from the data home's files;
// only the nodes whose reachability the gossip cannot settle are probed.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-identity/roster_store.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::cli {

// What the report is made of.
struct StatusInputs {
  std::vector<std::string> subnets;  // subnet.json order
  store::RosterStore roster;
  std::map<std::string, proto::SubnetRegistry> snapshots;
  std::optional<std::string> self_id;     // this node's id, when its key loads
  std::optional<std::string> self_label;  // the computer name
  proto::LastHeard heard;
  std::uint64_t now_ms = 0;
  std::uint64_t pump_period_ms = 30'000;  // the freshness window is three of these
};

enum class NodeReach { Online, Offline, Unsettled };

// A node whose reachability the gossip cannot settle, with the subnet it is
// asked about.
struct ProbeTarget {
  std::string node;
  std::string subnet;
};

// The rows of the per-node walk before probing: per subnet (only `only`
// when given), one NodeRow per node in node-id order with its reach; the
// Unsettled ones listed as probe targets in row order.
struct NodeWalk {
  std::vector<SubnetSummaryRow> subnets;
  std::vector<std::vector<NodeReach>> reach;  // per subnet, per row
  std::vector<ProbeTarget> targets;
};
NodeWalk walk_nodes(const StatusInputs& in, const std::optional<std::string>& only);

// Sets each row's `online`: Online true, Offline false, Unsettled the next
// answer in row order across all subnets (false when they run out); then
// node_count and endpoint_count from the rows.
std::vector<SubnetSummaryRow> settle_nodes(NodeWalk walk, const std::vector<bool>& answers);

// The summary walk: one row per subnet (only `only`), nodes at least 1.
std::vector<SubnetSummaryRow> summary_rows(const StatusInputs& in, const std::optional<std::string>& only);

// The text tables (each line ends in a line feed): the summary table, or
// one block per subnet with its node table.
std::string summary_table(const std::vector<SubnetSummaryRow>& rows);
std::string node_tables(const std::vector<SubnetSummaryRow>& rows,
                        const std::optional<std::string>& self_id = std::nullopt);

// The warnings and texts around the tables.
struct StatusNotes {
  bool no_subnets = false;  // the store holds none
  bool hints = false;       // the bare `kyt subnet`
  bool daemon_running = true;
  std::optional<std::string> stall;     // the stall warning line (no line feed)
  std::optional<std::string> firewall;  // the firewall warning, with its line feeds
};
// tables, the no-subnet text, hints, daemon, stall and firewall warnings.
std::string assemble_status_text(const std::string& tables, const StatusNotes& notes);

// The stall warning when the pump's last tick is older than its stall
// window (daemon::pump_stalled).
std::optional<std::string> pump_stall_warning(std::optional<std::uint64_t> heartbeat_ms, std::uint64_t now_ms,
                                              std::uint64_t pump_period_ms);

// Probes `targets` in consecutive batches of 16 (one thread each, each
// answer bounded by `ceiling`, false by default), printing "Checking remote
// nodes…" first and, past 16 targets, the batch line; one answer per target.
std::vector<bool> probe_nodes_in_batches(const std::vector<ProbeTarget>& targets,
                                         const std::function<bool(const ProbeTarget&)>& probe,
                                         std::chrono::nanoseconds ceiling,
                                         const std::function<void(std::string_view)>& emit);

}  // namespace kyt::cli
