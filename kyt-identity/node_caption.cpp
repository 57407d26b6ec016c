/*
 * Builds the short texts that name a node to a person, from a label and a shortened id. This
 * node's caption uses its own key and computer name; for other ids a label is searched for in the
 * roster first and the registry snapshots after it. When no usable label turns up, the id itself
 * is shown.
 */
#include "kyt-identity/node_caption.h"

#include <fmt/format.h>

#include "kyt-identity/node_key_file.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/roster_store.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/computer_name.h"

namespace kyt::store {

std::string node_caption(const std::optional<std::string>& computer, const std::optional<std::string>& node_id) {
  if (!node_id) return "this node";
  const std::string short_node = short_id(*node_id);
  return computer ? fmt::format("{} ({}\u2026)", *computer, short_node) : fmt::format("{}\u2026", short_node);
}

std::string this_node_caption() {
  const auto key = load_node_key();
  std::optional<std::string> id;
  // A key that fails to load leaves the id empty, which yields "this node".
  if (key) id = proto::key_to_hex(key->verifying_key().bytes());
  return node_caption(computer_name(), id);
}

namespace {

std::optional<std::string> known_label(std::string_view node) {
  // This node's answer ends the search even when it has no computer name; roster labels are not
  // tried for it.
  if (local_node_id_hex() == node) return computer_name();
  for (const RosterEntry& member : RosterStore::load().members)
    if (member.pubkey_hex == node && !member.label.empty()) return member.label;
  const auto snapshots = proto::load_subnet_registries(registry_snapshot_dir());
  if (auto label = node_label_of(node, snapshots)) return label;
  // The separate label table is the last resort, after the snapshot rows gave no label.
  for (const auto& [subnet, registry] : snapshots)
    if (auto it = registry.node_labels.find(std::string(node)); it != registry.node_labels.end())
      return it->second.label;
  return std::nullopt;
}

}  // namespace

std::string node_for_people(std::string_view node) {
  if (!proto::is_node_id_hex(node)) return proto::terminal_safe_line(node);
  const std::optional<std::string> label = known_label(node);
  // A label made up only of white space or control characters would show as blank, so it counts as
  // missing.
  if (!label || proto::trim_white_space(proto::terminal_safe_line(*label)).empty())
    return proto::terminal_safe_line(node);
  return display_node(node, label);
}

}  // namespace kyt::store
