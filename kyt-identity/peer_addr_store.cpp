/*
 * Keeps the peer address map in memory and on disk. The static writers record, remember_new and
 * forget each pass a small change to update_json_store, and that change returns whether it altered
 * anything, which decides if the file is written. json_values_equal supplies this answer for
 * addresses, so one that arrives with its members in another order causes no write.
 */
#include "kyt-identity/peer_addr_store.h"

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {
constexpr StoreFileOptions kPeerAddrFileOptions{};
}

bool json_values_equal(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::Array& x = a.as_array();
    const json::Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_values_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes it is enough to look up each member of a in b. Without this check {"a":1}
    // would equal {"a":1,"b":2}, because the extra member is never looked up.
    if (a.size() != b.size()) return false;
    for (const json::Member& m : a.as_object()) {
      const json::Value* other = b.find(m.key);
      if (!other || !json_values_equal(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

PeerAddrStore PeerAddrStore::load() { return load_from(peer_addrs_path()); }

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) { return load_checked(path).store; }

LoadedStore<PeerAddrStore> PeerAddrStore::load_checked(const fs::path& path) {
  return load_json_store_moving_damaged_aside<PeerAddrStore>(path);
}

StoreResult<void> PeerAddrStore::save_to(const fs::path& path) const {
  return save_json_store(path, *this, kPeerAddrFileOptions);
}

bool PeerAddrStore::upsert(std::string_view node, json::Value address) {
  auto it = addrs.find(std::string(node));
  if (it != addrs.end()) {
    // On equality the stored value stays as it is, including its own member order, and the new one
    // is dropped.
    if (json_values_equal(it->second, address)) return false;
    it->second = std::move(address);
    return true;
  }
  addrs.emplace(std::string(node), std::move(address));
  return true;
}

bool PeerAddrStore::remove(std::string_view node) { return addrs.erase(std::string(node)) > 0; }

StoreResult<void> PeerAddrStore::record(const fs::path& path, std::string_view node, json::Value address) {
  auto r = update_json_store<PeerAddrStore>(path, kPeerAddrFileOptions, [&](PeerAddrStore& s) {
    // The address is moved into the store, so this change can be applied only once per call.
    return s.upsert(node, std::move(address));
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> PeerAddrStore::remember_new(const fs::path& path, const std::map<std::string, json::Value>& addrs) {
  auto r = update_json_store<PeerAddrStore>(path, kPeerAddrFileOptions, [&](PeerAddrStore& s) {
    bool added = false;
    // emplace leaves an existing entry alone and reports false. It must stand left of the ||: the
    // other way round, the first insertion would short-circuit the rest and later nodes would not
    // be stored.
    for (const auto& [node, addr] : addrs) added = s.addrs.emplace(node, addr).second || added;
    return added;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

StoreResult<void> PeerAddrStore::forget(const fs::path& path, std::string_view node) {
  // Removing an absent node returns false, so forgetting it twice writes at most once.
  auto r = update_json_store<PeerAddrStore>(path, kPeerAddrFileOptions,
                                            [&](PeerAddrStore& s) { return s.remove(node); });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kyt::store
