#pragma once
// Last known network addresses of peer nodes, identity/peer-addrs.json. An
// address is an opaque JSON value (the network layer's form), stored as it
// was given: objects inside it keep their member order.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"
#include "kyt-json/json_value.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// JSON equality: objects with the same members and equal values in any
// order, arrays element by element, scalars of the same kind and value.
bool json_values_equal(const json::Value& a, const json::Value& b);

struct PeerAddrStore {
  std::map<std::string, json::Value> addrs;  // node id -> address

  // The store of identity/peer-addrs.json (or `path`); empty when the file
  // is missing, unreadable or does not decode. The file is a cache of what
  // pairing and the peers told: one that does not decode is moved aside
  // (and said on standard error) so the next record starts it afresh.
  // Never fails.
  static PeerAddrStore load();
  static PeerAddrStore load_from(const std::filesystem::path& path);
  // load_from, telling also whether the file was damaged and where it went.
  static LoadedStore<PeerAddrStore> load_checked(const std::filesystem::path& path);

  // Replaces the file at `path` with this store; a file there that does not
  // decode is moved aside first.
  StoreResult<void> save_to(const std::filesystem::path& path) const;

  // Stores `address` under `node`; false when an equal value was stored.
  bool upsert(std::string_view node, json::Value address);
  // Removes the node's entry; true when there was one.
  bool remove(std::string_view node);

  // Under the file's lock: loads `path`, upserts, and saves only when the
  // value changed. Returns the save's error, if any.
  static StoreResult<void> record(const std::filesystem::path& path, std::string_view node, json::Value address);
  // Under the file's lock: loads `path`, removes, and saves only when an
  // entry was removed. Returns the save's error, if any.
  // Under the file's lock: stores each address whose node has none yet
  // (known addresses are kept), saving only when one was added.
  static StoreResult<void> remember_new(const std::filesystem::path& path,
                                        const std::map<std::string, json::Value>& addrs);
  static StoreResult<void> forget(const std::filesystem::path& path, std::string_view node);

  bool operator==(const PeerAddrStore&) const = default;
};

inline auto json_schema(json::For<PeerAddrStore>) {
  return json::record("PeerAddrStore", json::def("addrs", &PeerAddrStore::addrs));
}

}  // namespace kyt::store
