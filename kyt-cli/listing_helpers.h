#pragma once
// Small row builders and filters shared by the human-readable listings of
// the subnet, endpoint and digest commands, the daemon-offline banner and
// the endpoint picker. Target-resolution candidates are written by
// store::candidate_strings (kyt-store/target_resolution.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/endpoint_status.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-proto/digest.h"
#include "kyt-proto/subnet_registry.h"

namespace kyt::cli {

// `items` in order with `sep` between each two.
std::string join_items(const std::vector<std::string>& items, std::string_view sep = ", ");

// One line of an endpoint listing table.
struct ListingRow {
  std::string id;
  std::string endpoint_type;  // "-" when there is none
  std::string resources;      // "-" when there is none
  bool corrupt = false;       // a local perch whose state is "corrupt"
  EndpointStatus status = EndpointStatus::Offline;
  bool operator==(const ListingRow&) const = default;
};

// What endpoint_table_rows makes of a ListingRow for printing.
struct EndpointTableRow {
  std::string id;
  std::string glyph;
  std::optional<std::string> project;
  std::string endpoint_type;
  std::string resources;
  std::string status;              // the word, coloured when colour is on
  std::size_t status_width = 0;    // characters of the uncoloured word
  bool operator==(const EndpointTableRow&) const = default;
};

// "<first 8 characters>…" for each id.
std::vector<std::string> abbreviate_node_ids(const std::vector<std::string>& ids);

struct SubnetAttachmentRow {
  std::string name;
  std::string word;  // "attached", "detached" or "no connection"
  bool operator==(const SubnetAttachmentRow&) const = default;
};

// Per subnet, in order: "detached" when the attachment record lists it,
// else "attached" when `connected`, else "no connection".
std::vector<SubnetAttachmentRow> subnet_attachment_rows(const std::vector<std::string>& subnets,
                                                        const store::AttachmentStore& attachment, bool connected);

// The present rows, in order, without those whose endpoint type is exactly
// "worker" unless `workers` is set.
std::vector<ListingRow> skip_worker_rows(const std::vector<std::optional<ListingRow>>& rows, bool workers);

// The rows, in order, without the non-corrupt Suspended ones unless
// `show_all` is set; each one left out adds 1 to `hidden`.
std::vector<ListingRow> skip_suspended_rows(const std::vector<ListingRow>& rows, bool show_all, std::size_t& hidden);

// Each row paired with its project text (stopping at the shorter list): a
// corrupt row shows "CORRUPT" with the Suspended glyph and colour, others
// their status word; with `color` the word is wrapped in its colour escape.
std::vector<EndpointTableRow> endpoint_table_rows(const std::vector<ListingRow>& rows,
                                                  const std::vector<std::optional<std::string>>& projects,
                                                  bool color);

// A line of a picker list: a selected item is "❯ " and its label, drawn
// cyan and bold (`highlighted`); others are two blanks and the label.
struct ListItemLine {
  std::string text;
  bool highlighted = false;
  bool operator==(const ListItemLine&) const = default;
};
ListItemLine list_item_line(std::string_view label, bool selected);

// One row of the picker's adapter lists: an adapter, or one of its
// profiles. Its label is "name:profile" or "name".
struct AdapterChoice {
  std::string name;
  std::optional<std::string> profile;
  bool is_profile = false;
  bool operator==(const AdapterChoice&) const = default;
};

// The picker's adapter list lines: "<adapter>" or "└─ <adapter>:<profile>",
// the item at `cursor` selected. No items give no lines (the view then shows
// kNoHarnessAdaptersLine).
std::vector<ListItemLine> picker_tree_lines(const std::vector<AdapterChoice>& items, std::size_t cursor);
inline constexpr std::string_view kNoHarnessAdaptersLine =
    "(no harness adapters registered \u2014 `kyt adapter list`)";

// The instances of one subnet snapshot gathered per node, in node id order.
struct NodeEntry {
  std::string node;
  std::optional<std::string> label;  // the first node_label met
  std::uint64_t active = 0;          // instances that are online (proto::instance_online)
  std::uint64_t not_offline = 0;     // instances whose status is not Offline
  bool any_not_offline = false;
  std::uint64_t instances = 0;
};
std::vector<NodeEntry> node_entries(const proto::SubnetRegistry& registry);

enum class NodeState { Reachable, Settled, ToProbe };

struct NodeStateRow {
  std::string node;
  std::optional<std::string> label;
  std::uint64_t active = 0;
  std::uint64_t not_offline = 0;
  NodeState state = NodeState::ToProbe;
  bool operator==(const NodeStateRow&) const = default;
};

// Per entry: this node is Reachable; a node with no instances or some not
// Offline is Reachable when last heard at most 3 × `registry_pump_period_ms`
// before `now_ms` (a time in the future counts as now), else ToProbe; a node
// whose instances are all Offline is Settled.
std::vector<NodeStateRow> node_states(const std::vector<NodeEntry>& entries, std::string_view own_node,
                                      const proto::LastHeard& last_heard, std::uint64_t now_ms,
                                      std::uint64_t registry_pump_period_ms);

// The NodeRows of `states`: Reachable online, Settled not, ToProbe takes the
// next of `answers` (not online once they run out).
std::vector<NodeRow> merge_probe_answers(const std::vector<NodeStateRow>& states, const std::vector<bool>& answers);

// The entries of one digest turn, in order, without the Agent and ToolSprint
// entries that have no sequence number or one not above `cursor`.
std::vector<proto::DigestEntry> entries_after_cursor(const std::vector<proto::DigestEntry>& entries,
                                                     std::uint64_t cursor);

}  // namespace kyt::cli
