/*
 * Turns the roster, the registry snapshots and the last-heard times into the rows and text of a
 * status report. walk_nodes tallies the nodes of each subnet, decides the reach it can and lists
 * the others as targets. settle_nodes then needs the answers in target order, which
 * probe_nodes_in_batches keeps. summary_rows takes a shorter way through subnet_node_ids, without
 * reach or probing. The remaining functions turn rows and notes into text.
 */
#include "kyt-cli/subnet_status_report.h"

#include <future>
#include <set>

#include <fmt/format.h>

#include "kyt-cli/subnet_node_ids.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/endpoint_entry.h"
#include "kyt-ipc/pump_heartbeat.h"
#include "kyt-remote/cli_watchers.h"

namespace kyt::cli {

namespace {

// What one node adds up to within one subnet. `instances` counts its rows whatever their status,
// which tells a node without rows from one whose rows are all offline.
struct Tally {
  std::optional<std::string> label;
  std::uint64_t active = 0;
  std::uint64_t live = 0;
  bool any_live = false;
  std::uint64_t instances = 0;
};

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): the ellipsis is three bytes
// but counts as 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The caller passes the length because bytes and characters can differ. Text already at or past
// the width is returned uncut.
std::string pad(std::string_view s, std::size_t width, std::size_t length) {
  std::string out(s);
  if (length < width) out.append(width - length, ' ');
  return out;
}

}  // namespace

NodeWalk walk_nodes(const StatusInputs& in, const std::optional<std::string>& only) {
  NodeWalk walk;
  // Three pump periods, held at the maximum where the product would wrap; the default of 30,000 ms
  // gives 90,000 ms.
  const std::uint64_t window =
      in.pump_period_ms > UINT64_MAX / 3 ? UINT64_MAX : in.pump_period_ms * 3;
  for (const std::string& subnet : in.subnets) {
    if (only && subnet != *only) continue;
    // The map's key order is what puts the rows in node-id order.
    std::map<std::string, Tally> tallies;
    // Creates the tally even when nothing else is known of the node, so it still gets a row. The
    // first label found stays: own name, then roster, instance rows and the snapshot's label
    // table.
    const auto list = [&](const std::string& node, const std::optional<std::string>& label) {
      Tally& t = tallies[node];
      if (!t.label && label) t.label = label;
    };
    if (in.self_id) list(*in.self_id, in.self_label);
    for (const auto& m : in.roster.members) {
      if (m.subnet != subnet || in.roster.is_tombstoned(subnet, m.pubkey_hex)) continue;
      // An empty roster label counts as none, leaving room for a later source.
      list(m.pubkey_hex, m.label.empty() ? std::nullopt : std::optional<std::string>(m.label));
    }
    const auto snap = in.snapshots.find(subnet);
    if (snap != in.snapshots.end()) {
      for (const auto& [id, rows] : snap->second.by_id) {
        for (const proto::Instance& row : rows) {
          Tally& t = tallies[row.node];
          if (!t.label && row.node_label) t.label = row.node_label;
          if (proto::instance_online(row)) ++t.active;
          if (proto::row_is_listed(snap->second, row)) ++t.live;
          if (row.status != proto::InstanceStatus::Offline) t.any_live = true;
          ++t.instances;
        }
      }
      for (auto& [node, t] : tallies) {
        if (t.label) continue;
        if (auto l = snap->second.node_labels.find(node); l != snap->second.node_labels.end()) t.label = l->second.label;
      }
    }
    SubnetSummaryRow row;
    row.name = subnet;
    std::vector<NodeReach> reach;
    for (const auto& [node, t] : tallies) {
      // The order of these checks decides. This node is online without a probe, and a node whose
      // rows are all Offline is offline even if it was heard a moment ago. Otherwise a recent
      // hearing means online, and an old or absent one leaves the node to a probe.
      NodeReach r = NodeReach::Unsettled;
      if (in.self_id && node == *in.self_id) {
        r = NodeReach::Online;
      } else if (t.instances > 0 && !t.any_live) {
        r = NodeReach::Offline;
      } else if (auto h = in.heard.find(node); h != in.heard.end()) {
        // A hearing stamped later than now gives age 0 instead of wrapping to a huge number.
        const std::uint64_t age = in.now_ms > h->second ? in.now_ms - h->second : 0;
        if (age <= window) r = NodeReach::Online;
      }
      // Pushed in row order, which settle_nodes relies on. A node unsettled in two subnets becomes
      // two targets, one for each.
      if (r == NodeReach::Unsettled) walk.targets.push_back({node, subnet});
      row.nodes.push_back(NodeRow{node, t.label, t.active, t.live, r == NodeReach::Online});
      reach.push_back(r);
    }
    walk.subnets.push_back(std::move(row));
    walk.reach.push_back(std::move(reach));
  }
  return walk;
}

std::vector<SubnetSummaryRow> settle_nodes(NodeWalk walk, const std::vector<bool>& answers) {
  // Runs on across subnets: if the first has two unsettled rows, they take answers 0 and 1, and
  // the next subnet starts at 2.
  std::size_t next = 0;
  for (std::size_t s = 0; s < walk.subnets.size(); ++s) {
    SubnetSummaryRow& row = walk.subnets[s];
    for (std::size_t i = 0; i < row.nodes.size(); ++i) {
      // The bound is tested before the read, so missing answers give false. Only Unsettled rows
      // use up an answer.
      if (walk.reach[s][i] == NodeReach::Unsettled) row.nodes[i].online = next < answers.size() && answers[next++];
      // Nothing on a node that is down takes messages, whatever its last
      // rows said.
      if (!row.nodes[i].online) row.nodes[i].active = 0;
    }
    row.node_count = row.nodes.size();
    row.endpoint_count = 0;
    // Totals still include nodes that are down: a row at 3 of 4 becomes 0 of 4, yet adds 4 here.
    for (const NodeRow& n : row.nodes) row.endpoint_count += n.total;
  }
  return std::move(walk.subnets);
}

std::vector<SubnetSummaryRow> summary_rows(const StatusInputs& in, const std::optional<std::string>& only) {
  store::SubnetStore store;
  // Only the name is filled in, as it is the one field of a subnet record that subnet_node_ids
  // reads.
  for (const auto& name : in.subnets) store.subnets.push_back(store::SubnetRecord{.name = name});
  std::vector<SubnetSummaryRow> out;
  for (const SubnetCounts& c : subnet_node_ids(store, in.roster, in.snapshots, in.self_id, only))
    out.push_back(SubnetSummaryRow{c.name, c.nodes, c.endpoints, {}});
  return out;
}

std::string summary_table(const std::vector<SubnetSummaryRow>& rows) {
  if (rows.empty()) return {};
  // The length of the heading "SUBNET", so the column is never narrower than its title.
  std::size_t width = 6;
  for (const auto& r : rows) width = std::max(width, r.name.size());
  std::string out = pad("SUBNET", width, 6) + "  NODES  ENDPOINTS\n";
  for (const auto& r : rows)
    out += fmt::format("{}  {:<5}  {}\n", pad(r.name, width, r.name.size()), r.node_count, r.endpoint_count);
  return out;
}

std::string node_tables(const std::vector<SubnetSummaryRow>& rows, const std::optional<std::string>& self_id) {
  std::string out;
  for (const auto& subnet : rows) {
    out += fmt::format("SUBNET {}\n", subnet.name);
    if (subnet.nodes.empty()) {
      out += "  (no gossip yet \u2014 pair another machine, or wait one pump cadence)\n";
      continue;
    }
    // Labels and ids may come from other nodes: no control characters.
    std::vector<std::string> names;
    for (const NodeRow& n : subnet.nodes) {
      // Cleaned before it is shortened, so the cut is made on the text that will be shown.
      const std::string id = store::short_id(proto::terminal_safe_line(n.node));
      if (!n.label) {
        names.push_back(id + "\u2026");
        continue;
      }
      // Two nodes both labelled "dev" each get their short id in brackets; a label used once
      // stands alone. The raw labels are compared, before cleaning.
      const bool shared = std::count_if(subnet.nodes.begin(), subnet.nodes.end(),
                                        [&](const NodeRow& o) { return o.label == n.label; }) > 1;
      const std::string label = proto::terminal_safe_line(*n.label);
      names.push_back(shared ? fmt::format("{} ({}\u2026)", label, id) : label);
    }
    // Added before the width is measured, so that the column has room for the mark.
    for (std::size_t i = 0; i < names.size(); ++i)
      if (self_id && subnet.nodes[i].node == *self_id) names[i] += " (here)";
    std::size_t width = 4;
    for (const auto& n : names) width = std::max(width, char_count(n));
    out += "  " + pad("NODE", width, 4) + "  STATUS   ENDPOINTS\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
      const NodeRow& n = subnet.nodes[i];
      out += fmt::format("  {}  {:<7}  [{}/{}]\n", pad(names[i], width, char_count(names[i])),
                         n.online ? "online" : "offline", n.active, n.total);
    }
  }
  return out;
}

// Each note is tested by itself, so a standalone node whose daemon is down gets both the no-subnet
// text and the daemon warning.
std::string assemble_status_text(const std::string& tables, const StatusNotes& notes) {
  std::string out = tables;
  if (notes.no_subnets) {
    out += "No subnets registered \u2014 this node is standalone.\n";
    out += notes.daemon_running
               ? "Local messaging works on this node; a subnet links your machines into one fabric.\n"
               : "The daemon is NOT running \u2014 nothing is served until something starts it (`kyt daemon "
                 "start`, `kyt endpoint run`, `kyt api …`, `kyt subnet create` or `kyt subnet join`).\n";
  }
  if (notes.hints) {
    out +=
        "\nhint: `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet create <name>` mints a new subnet on this "
        "machine\n";
    out +=
        "hint: `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet join <name> --code <code>` pairs this machine "
        "into one\n";
    out +=
        "hint: `sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt subnet show-code [name]` shows a subnet's joining "
        "code\n";
  }
  if (!notes.daemon_running)
    out += "warning: the kyt-core daemon is NOT running on this node \u2014 these rows are last-known gossip, not live "
           "reachability; start it with `kyt daemon start`.\n";
  // The stall line comes without a line feed and gets one here; the firewall text brings its own.
  if (notes.stall) out += *notes.stall + "\n";
  if (notes.firewall) out += *notes.firewall;
  return out;
}

std::optional<std::string> pump_stall_warning(std::optional<std::uint64_t> heartbeat_ms, std::uint64_t now_ms,
                                              std::uint64_t pump_period_ms) {
  // No recorded heartbeat means no warning, not a stall.
  if (!heartbeat_ms) return std::nullopt;
  if (!daemon::pump_stalled(*heartbeat_ms, now_ms, pump_period_ms)) return std::nullopt;
  // Shown in whole seconds, rounded down: an age of 95,500 ms reads as 95s.
  const std::uint64_t age = daemon::pump_heartbeat_age_ms(*heartbeat_ms, now_ms);
  return fmt::format(
      "warning: peer pump STALLED ({}s since last tick) \u2014 subnet advertising/connecting is not running; restart "
      "the daemon",
      age / 1000);
}

std::vector<bool> probe_nodes_in_batches(const std::vector<ProbeTarget>& targets,
                                         const std::function<bool(const ProbeTarget&)>& probe,
                                         std::chrono::nanoseconds ceiling,
                                         const std::function<void(std::string_view)>& emit) {
  emit("Checking remote nodes\u2026\n");
  if (targets.size() > remote::kProbeBatch)
    emit(fmt::format("Probing {} nodes in batches of {} \u2014 wait may be a small multiple of the probe ceiling.\n",
                     targets.size(), remote::kProbeBatch));
  // Each answer is stored at its target's position, so the result matches `targets` whatever order
  // the probes finish in.
  std::vector<bool> answers(targets.size(), false);
  auto context = std::make_shared<remote::ProbeContext>();
  // Captures the callback by value, so the shared context holds its own copy and not a reference
  // to the parameter.
  context->probe = [probe](const remote::ProbeNode& n) { return probe(ProbeTarget{n.id, n.subnet}); };
  // A batch is collected in full before the next one starts, which bounds how many probes run at
  // once. With batches of 16, 40 targets run as 16, 16 and 8.
  for (std::size_t first = 0; first < targets.size(); first += remote::kProbeBatch) {
    std::vector<remote::ProbeNode> batch;
    for (std::size_t i = first; i < std::min(targets.size(), first + remote::kProbeBatch); ++i)
      batch.push_back({targets[i].node, "", targets[i].subnet});
    std::vector<std::pair<std::size_t, std::future<bool>>> pending;
    // `first` is the batch's offset, so the positions handed back index the whole answer list and
    // not just this batch.
    remote::spawn_probe_batch(batch, context, ceiling, first, pending);
    for (auto& [position, answer] : pending) {
      // `get` rethrows what the probe's thread threw; catching it per answer keeps the other
      // results.
      try {
        answers[position] = answer.get();
      } catch (...) {
        answers[position] = false;  // a batch thread that failed counts as no
      }
    }
  }
  return answers;
}

}  // namespace kyt::cli
