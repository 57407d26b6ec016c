#pragma once
// The access lists of local endpoints, identity/trust/access.json: which
// remote nodes may reach an endpoint. An endpoint without an entry is open to
// every node; an entry with an empty node list locks it.
//
// This is a trust file and fails closed: when the file exists but cannot be
// read or decoded, the loaded store is marked `damaged`, the gate lets no
// node through (every endpoint counts as locked), and saving is refused so
// the file stays where it is until someone repairs or removes it.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct AccessEntry {
  std::string endpoint;
  std::vector<std::string> nodes;
  std::vector<std::string> users;  // carried through unchanged

  bool operator==(const AccessEntry&) const = default;
};

inline auto json_schema(json::For<AccessEntry>) {
  return json::record("AccessEntry", json::req("endpoint", &AccessEntry::endpoint),
                      json::def("nodes", &AccessEntry::nodes),
                      json::def("users", &AccessEntry::users, json::skip_default));
}

// identity/trust/access.json
std::filesystem::path access_path();

struct AccessStore {
  std::vector<AccessEntry> entries;
  // Set by loading when the file exists but could not be used; not written.
  bool damaged = false;
  // Why the file could not be read, when it exists but could not be read
  // (damaged is set too); not written.
  std::optional<std::string> unreadable;

  // The store of one whole file text, or the first decode error.
  static std::expected<AccessStore, json::Error> from_json(std::string_view text);
  // The pretty JSON text of the store (no line break at the end).
  std::string to_json() const;

  // The store of access.json (or `path`); empty when the file is missing.
  // Never fails; a file that cannot be read or decoded gives an empty,
  // damaged store.
  static AccessStore load();
  static AccessStore load_from(const std::filesystem::path& path);

  // Replaces access.json (or `path`) with this store. Refused (InvalidData)
  // for a damaged store or when the file on disk does not decode.
  StoreResult<void> save() const;
  StoreResult<void> save_to(const std::filesystem::path& path) const;

  // Under the store's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved; refused for a damaged
  // file.
  static StoreResult<bool> update(const std::function<bool(AccessStore&)>& change);
  static StoreResult<bool> update_at(const std::filesystem::path& path,
                                     const std::function<bool(AccessStore&)>& change);

  // The first entry of `endpoint`, or nullptr.
  const AccessEntry* entry(std::string_view endpoint) const;
  // Drops every entry of `endpoint` (it becomes open); true when any was.
  bool remove(std::string_view endpoint);
  // Adds `node` to the endpoint's first entry unless listed; without an
  // entry appends {endpoint, [node]}.
  void grant_node(std::string_view endpoint, std::string_view node);
  // Removes every `node` from the endpoint's first entry; true when the list
  // got shorter, false without an entry. An emptied entry stays (locked).
  bool revoke_node(std::string_view endpoint, std::string_view node);

  // The access gate: true when `node` may reach `endpoint`: `bypass` (the
  // node is this node, or the endpoint recently wrote to it), no entry, or
  // an entry listing the node. A damaged store lets only `bypass` through.
  bool allows(std::string_view endpoint, std::string_view node, bool bypass) const;

  bool operator==(const AccessStore&) const = default;
};

inline auto json_schema(json::For<AccessStore>) {
  return json::record("AccessStore", json::def("entries", &AccessStore::entries));
}

}  // namespace kyt::store
