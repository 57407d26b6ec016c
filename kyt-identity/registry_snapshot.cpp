/*
 * Loads the registry snapshots of a folder and answers look-ups on the loaded set. Loading goes in
 * two steps: a first read collects the files that failed, then those alone are read again under
 * the folder lock before one is moved. The resulting map belongs to the caller, who passes it to
 * the filter and look-up functions; drop_removed_nodes edits it in place, the look-ups leave it as
 * it is. Dial addresses come from the separate peer address store, not from the snapshots.
 */
#include "kyt-identity/registry_snapshot.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"
#include "kyt-platform/file_lock.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

std::filesystem::path registry_snapshot_dir() { return identity_dir() / "registry"; }

std::filesystem::path registry_lock_path(const std::filesystem::path& registry_dir) {
  return registry_dir / "registry.lock";
}

std::vector<std::filesystem::path> set_aside_damaged_snapshots(const std::filesystem::path& registry_dir,
                                                               const std::vector<proto::DamagedSnapshot>& damaged) {
  std::vector<std::filesystem::path> out;
  if (damaged.empty()) return out;
  // The lock stays in scope until the function returns, so the fresh read and the move form one
  // step for writers that hold it too. When it cannot be had nothing is moved, and the files stay
  // for a later load.
  auto lock = platform::FileLock::acquire(registry_lock_path(registry_dir));
  if (!lock) return out;
  for (const proto::DamagedSnapshot& d : damaged) {
    // The registry host may have written it again since it was read.
    auto text = read_text_file(d.path);
    // Without text there is nothing to judge, so a file that has gone or cannot be read now is
    // left alone.
    if (!text) continue;
    std::string problem = "not valid UTF-8";
    if (proto::utf8_valid(*text)) {
      auto parsed = proto::parse_subnet_registry(*text);
      // A snapshot that parses by now has been replaced since the first read; moving it would
      // throw away good data.
      if (parsed) continue;
      problem = parsed.error().to_string();
    }
    if (move_store_file_aside(d.path, problem)) out.push_back(d.path);
  }
  return out;
}

SnapshotSet load_registry_snapshots(const std::filesystem::path& registry_dir,
                                    std::vector<std::filesystem::path>* set_aside) {
  std::vector<proto::DamagedSnapshot> damaged;
  SnapshotSet snapshots = proto::load_subnet_registries(registry_dir, &damaged);
  // This second read decides only what is moved. It adds nothing to `snapshots`, which the first
  // read has already filled.
  std::vector<std::filesystem::path> moved = set_aside_damaged_snapshots(registry_dir, damaged);
  if (set_aside) set_aside->insert(set_aside->end(), moved.begin(), moved.end());
  return snapshots;
}

std::size_t drop_removed_nodes(SnapshotSet& snapshots, const RosterStore& roster) {
  std::size_t removed = 0;
  for (auto& [subnet, registry] : snapshots) {
    // The test takes the subnet along with the node, so a node removed from one subnet keeps its
    // rows in another.
    const auto gone = [&](const std::string& node) { return roster.is_tombstoned(subnet, node); };
    // With endpoint e1 on nodes A and B, e2 on A alone, and A removed, e1 keeps B's row, e2
    // disappears and the count is 2. Labels and stopped nodes erased further down are not counted.
    for (auto it = registry.by_id.begin(); it != registry.by_id.end();) {
      removed += std::erase_if(it->second, [&](const proto::Instance& row) { return gone(row.node); });
      // Erasing invalidates the iterator, so the loop steps on here and not in its header.
      it = it->second.empty() ? registry.by_id.erase(it) : std::next(it);
    }
    std::erase_if(registry.node_labels, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(registry.stopped_nodes, gone);
  }
  return removed;
}

std::map<std::string, bool> hide_new_flags(const std::vector<SubnetRecord>& subnets) {
  std::map<std::string, bool> flags;
  for (const SubnetRecord& s : subnets) flags.insert_or_assign(s.name, s.hide_new_endpoints);
  return flags;
}

std::vector<proto::Instance> instances_for_endpoint(const proto::SubnetRegistry& registry, std::string_view id) {
  auto it = registry.by_id.find(std::string(id));
  if (it == registry.by_id.end()) return {};
  return it->second;
}

std::string short_id(std::string_view id) {
  // Count characters, not bytes, so a multi-byte character is never cut.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character. The cut falls at the ninth lead byte: ten
    // ASCII letters are cut at i = 8, nine two-byte characters at i = 16, and text of exactly 8
    // characters runs through to the last return.
    if ((static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) return std::string(id.substr(0, i));
    ++chars;
  }
  return std::string(id);
}

std::string display_node(std::string_view node, const std::optional<std::string>& label) {
  // Cleaning comes before shortening, so the 8 characters are counted on what will be shown. The
  // ellipsis is added even when the id was not cut.
  const std::string id = short_id(proto::terminal_safe_line(node));
  if (label) {
    const std::string safe = proto::terminal_safe_line(*label);
    if (!proto::trim_white_space(safe).empty()) return fmt::format("{} ({}\u2026)", safe, id);
  }
  return fmt::format("{}\u2026", id);
}

// A row without a label does not end the search, but a label that is set and blank does;
// display_node then falls back to the id.
std::optional<std::string> node_label_of(std::string_view node, const SnapshotSet& snapshots) {
  for (const auto& [subnet, registry] : snapshots)
    for (const auto& [id, rows] : registry.by_id)
      for (const proto::Instance& row : rows)
        if (row.node == node && row.node_label) return row.node_label;
  return std::nullopt;
}

std::optional<json::Value> dial_address_for_node(std::string_view node, const PeerAddrStore& peer_addrs) {
  // A recorded entry wins before the text is parsed, so it is found even under text that is no
  // well-formed node id.
  if (auto it = peer_addrs.addrs.find(std::string(node)); it != peer_addrs.addrs.end()) return it->second;
  auto key = proto::node_id_from_text(node);
  if (!key) return std::nullopt;
  proto::PeerAddr addr;
  addr.id.bytes = key->bytes();
  return addr.to_value();
}

std::optional<json::Value> dial_address_for_node(std::string_view node,
                                                 std::vector<std::filesystem::path>* set_aside) {
  LoadedStore<PeerAddrStore> loaded = PeerAddrStore::load_checked(peer_addrs_path());
  if (set_aside && loaded.set_aside) set_aside->push_back(peer_addrs_path());
  return dial_address_for_node(node, loaded.store);
}

}  // namespace kyt::store
