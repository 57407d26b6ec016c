/*
 * Turns endpoint rows, registry snapshots and digest entries into rows ready for display, as plain
 * functions that share no state and print nothing. Endpoint rows can pass through the worker and
 * suspended filters and are then joined by index with their project texts, so the projects must
 * follow the filtered order. Nodes take three steps: instances are gathered per node, each node is
 * judged reachable, settled or in need of a probe, and the probe answers are merged back by
 * position.
 */
#include "kyt-cli/listing_helpers.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <variant>

#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/endpoint_entry.h"

namespace kyt::cli {

std::string join_items(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

namespace {

// Counts characters in UTF-8 text by passing over continuation bytes (10xxxxxx): a three-byte "❯"
// counts as 1. A colour escape would be counted too, so the text must be uncoloured.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::vector<std::string> abbreviate_node_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(store::short_id(id) + "\u2026");
  return out;
}

std::vector<SubnetAttachmentRow> subnet_attachment_rows(const std::vector<std::string>& subnets,
                                                        const store::AttachmentStore& attachment, bool connected) {
  std::vector<SubnetAttachmentRow> out;
  out.reserve(subnets.size());
  for (const std::string& name : subnets) {
    std::string word = attachment.is_detached(name) ? "detached" : connected ? "attached" : "no connection";
    out.push_back(SubnetAttachmentRow{name, std::move(word)});
  }
  return out;
}

std::vector<ListingRow> skip_worker_rows(const std::vector<std::optional<ListingRow>>& rows, bool workers) {
  std::vector<ListingRow> out;
  for (const auto& row : rows)
    if (row && (workers || row->endpoint_type != "worker")) out.push_back(*row);
  return out;
}

std::vector<ListingRow> skip_suspended_rows(const std::vector<ListingRow>& rows, bool show_all, std::size_t& hidden) {
  std::vector<ListingRow> out;
  for (const ListingRow& row : rows) {
    // A corrupt row is kept whatever status it carries, so it stays visible in the short listing.
    // `hidden` is added to and not reset, so the caller sets its starting value.
    if (!show_all && !row.corrupt && row.status == EndpointStatus::Suspended) {
      ++hidden;
      continue;
    }
    out.push_back(row);
  }
  return out;
}

std::vector<EndpointTableRow> endpoint_table_rows(const std::vector<ListingRow>& rows,
                                                  const std::vector<std::optional<std::string>>& projects,
                                                  bool color) {
  std::vector<EndpointTableRow> out;
  const std::size_t n = std::min(rows.size(), projects.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ListingRow& row = rows[i];
    const EndpointStatus shown = row.corrupt ? EndpointStatus::Suspended : row.status;
    const std::string_view word = row.corrupt ? std::string_view("CORRUPT") : status_word(row.status);
    EndpointTableRow t;
    t.id = row.id;
    t.glyph = status_glyph(shown, color);
    t.project = projects[i];
    t.endpoint_type = row.endpoint_type;
    t.resources = row.resources;
    t.status = color ? colored(shown, word) : std::string(word);
    // Measured on the bare word, since the escapes in `t.status` take up no columns: "CORRUPT" is
    // 7 with or without colour.
    t.status_width = char_count(word);
    out.push_back(std::move(t));
  }
  return out;
}

ListItemLine list_item_line(std::string_view label, bool selected) {
  return ListItemLine{(selected ? "\u276F " : "  ") + std::string(label), selected};
}

std::vector<ListItemLine> picker_tree_lines(const std::vector<AdapterChoice>& items, std::size_t cursor) {
  std::vector<ListItemLine> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const AdapterChoice& item = items[i];
    const std::string label =
        item.profile ? "\u2514\u2500 " + item.name + ":" + *item.profile : item.name;
    out.push_back(list_item_line(label, i == cursor));
  }
  return out;
}

std::vector<NodeEntry> node_entries(const proto::SubnetRegistry& registry) {
  // The map's key order fixes the order of the result, and through it which probe answer belongs
  // to which node.
  std::map<std::string, NodeEntry> by_node;
  for (const auto& [id, rows] : registry.by_id) {
    for (const proto::Instance& row : rows) {
      // One node can hold instances of several ids, so its entry is made with zero counts on first
      // sight and added to afterwards.
      NodeEntry& e = by_node[row.node];
      e.node = row.node;
      if (!e.label && row.node_label) e.label = row.node_label;
      ++e.instances;
      if (proto::instance_online(row)) ++e.active;
      if (row.status != proto::InstanceStatus::Offline) {
        ++e.not_offline;
        e.any_not_offline = true;
      }
    }
  }
  std::vector<NodeEntry> out;
  out.reserve(by_node.size());
  for (auto& [node, entry] : by_node) out.push_back(std::move(entry));
  return out;
}

std::vector<NodeStateRow> node_states(const std::vector<NodeEntry>& entries, std::string_view own_node,
                                      const proto::LastHeard& last_heard, std::uint64_t now_ms,
                                      std::uint64_t registry_pump_period_ms) {
  // The product is capped because a wrapped one would be a small window and make nodes just heard
  // from look stale.
  const std::uint64_t allowed =
      registry_pump_period_ms > UINT64_MAX / 3 ? UINT64_MAX : registry_pump_period_ms * 3;
  std::vector<NodeStateRow> out;
  out.reserve(entries.size());
  for (const NodeEntry& e : entries) {
    NodeState state = NodeState::Settled;
    if (e.node == own_node) {
      state = NodeState::Reachable;
    } else if (e.instances == 0 || e.any_not_offline) {
      auto heard = last_heard.find(e.node);
      // A time later than `now_ms` is tested first, as the unsigned subtraction would wrap. With a
      // period of 1000 and now at 10000, 7000 is 3000 old and fresh; 6999 is not.
      const bool fresh = heard != last_heard.end() && (heard->second >= now_ms || now_ms - heard->second <= allowed);
      state = fresh ? NodeState::Reachable : NodeState::ToProbe;
    }
    out.push_back(NodeStateRow{e.node, e.label, e.active, e.not_offline, state});
  }
  return out;
}

std::vector<NodeRow> merge_probe_answers(const std::vector<NodeStateRow>& states, const std::vector<bool>& answers) {
  std::vector<NodeRow> out;
  out.reserve(states.size());
  std::size_t next = 0;
  for (const NodeStateRow& s : states) {
    bool online = s.state == NodeState::Reachable;
    // Just the ToProbe rows use up an answer, so `answers` must be in the order of those rows. The
    // bound is tested before `next++`, so a short list is not read past its end.
    if (s.state == NodeState::ToProbe) online = next < answers.size() && answers[next++];
    out.push_back(NodeRow{s.node, s.label, s.active, s.not_offline, online});
  }
  return out;
}

std::vector<proto::DigestEntry> entries_after_cursor(const std::vector<proto::DigestEntry>& entries,
                                                     std::uint64_t cursor) {
  std::vector<proto::DigestEntry> out;
  for (const proto::DigestEntry& entry : entries) {
    std::optional<std::uint64_t> seq;
    bool numbered = true;
    if (const auto* a = std::get_if<proto::DigestAgent>(&entry)) seq = a->seq;
    else if (const auto* t = std::get_if<proto::DigestToolSprint>(&entry)) seq = t->seq;
    else numbered = false;
    // With a cursor of 5, number 5 is dropped and 6 kept. Other kinds of entry leave `numbered`
    // false and stay whatever the cursor is.
    if (numbered && (!seq || *seq <= cursor)) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace kyt::cli
