#pragma once
// Visibility of local endpoints, identity/visibility.json: per endpoint, its
// own hidden flag, per-subnet overrides, and the subnets its context is
// synchronised into.
//
// This is a trust file and fails closed: when the file exists but cannot be
// read or decoded, the loaded store is marked `damaged`, every endpoint
// counts as hidden (and synchronised nowhere), and saving is refused so the
// file stays where it is until someone repairs or removes it.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_record.h"

namespace kyt::store {

struct VisibilityStore {
  std::map<std::string, bool> default_hide;
  std::map<std::string, std::map<std::string, bool>> overrides;
  std::map<std::string, std::vector<std::string>> sync_subnets;
  // Set by loading when the file exists but could not be used; not written.
  bool damaged = false;

  // The store of one whole file text, or the first decode error.
  static std::expected<VisibilityStore, json::Error> from_json(std::string_view text);
  // The pretty JSON text of the store (no line break at the end).
  std::string to_json() const;

  // The store of identity/visibility.json (or `path`); empty when the file
  // is missing. Never fails; a file that cannot be read or decoded gives an
  // empty, damaged store (left in place; one that does not decode is
  // reported on standard error once per process).
  static VisibilityStore load();
  static VisibilityStore load_from(const std::filesystem::path& path);

  // Replaces visibility.json (or `path`) with this store; Io on failure, and
  // for a damaged store or a file on disk that does not decode.
  SubnetResult<void> save() const;
  SubnetResult<void> save_to(const std::filesystem::path& path) const;

  // Under the store's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved; Io for a damaged file.
  static SubnetResult<bool> update(const std::function<bool(VisibilityStore&)>& change);
  static SubnetResult<bool> update_at(const std::filesystem::path& path,
                                      const std::function<bool(VisibilityStore&)>& change);

  // True when the endpoint is hidden in the subnet: its override for the
  // subnet, else the subnet's hide-new flag, else its default_hide, else
  // visible. A damaged store hides everything.
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const;
  // True when the endpoint is not hidden in the subnet and its sync_subnets
  // list names the subnet.
  bool is_synced(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const;
  // Replaces the endpoint's sync_subnets list.
  void set_sync_subnets(std::string_view endpoint, std::vector<std::string> subnets);
  // Gives the endpoint the list [subnet] when it has no list; true when it
  // did so.
  bool seed_sync_subnets(std::string_view endpoint, std::string_view subnet);
  // Removes the endpoint from all three maps; true when any held it.
  bool forget_endpoint(std::string_view endpoint);

  bool operator==(const VisibilityStore&) const = default;
};

inline auto json_schema(json::For<VisibilityStore>) {
  return json::record("VisibilityStore", json::def("default_hide", &VisibilityStore::default_hide),
                      json::def("overrides", &VisibilityStore::overrides),
                      json::def("sync_subnets", &VisibilityStore::sync_subnets));
}

}  // namespace kyt::store
