#include "kyt-identity/registry_snapshot.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-proto/ipc_peer_addr.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::store {

std::filesystem::path registry_snapshot_dir() { return identity_dir() / "registry"; }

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
    if ((static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) return std::string(id.substr(0, i));
    ++chars;
  }
  return std::string(id);
}

std::string display_node(std::string_view node, const std::optional<std::string>& label) {
  const std::string id = short_id(proto::terminal_safe_line(node));
  if (label) {
    const std::string safe = proto::terminal_safe_line(*label);
    if (!proto::trim_white_space(safe).empty()) return fmt::format("{} ({}\u2026)", safe, id);
  }
  return fmt::format("{}\u2026", id);
}

std::optional<std::string> node_label_of(std::string_view node, const SnapshotSet& snapshots) {
  for (const auto& [subnet, registry] : snapshots)
    for (const auto& [id, rows] : registry.by_id)
      for (const proto::Instance& row : rows)
        if (row.node == node && row.node_label) return row.node_label;
  return std::nullopt;
}

std::optional<json::Value> dial_address_for_node(std::string_view node, const PeerAddrStore& peer_addrs) {
  if (auto it = peer_addrs.addrs.find(std::string(node)); it != peer_addrs.addrs.end()) return it->second;
  auto key = proto::node_id_from_text(node);
  if (!key) return std::nullopt;
  proto::PeerAddr addr;
  addr.id.bytes = key->bytes();
  return addr.to_value();
}

std::optional<json::Value> dial_address_for_node(std::string_view node) {
  return dial_address_for_node(node, PeerAddrStore::load());
}

}  // namespace kyt::store
