/*
 * Holds consent rows in a plain vector and moves them to and from JSON through the shared
 * store-file helpers. Lookup, adding and removing share one equality test, so they agree on which
 * rows count as the same. Adding and removing change memory alone until a save; an update instead
 * hands the change to the helper that reads, changes and writes the file.
 */
#include "kyt-identity/grant_store.h"

#include <algorithm>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

constexpr StoreFileOptions kGrantFileOptions{};

bool matches(const GrantRow& r, std::string_view capability, std::string_view agent, std::string_view node,
             std::optional<std::string_view> qualifier) {
  if (r.capability != capability || r.agent != agent || r.node != node) return false;
  // Presence is compared before the value, so an absent qualifier and an empty string stay
  // different rows.
  if (r.qualifier.has_value() != qualifier.has_value()) return false;
  // Both qualifiers are set or both absent by now, so the row's optional is dereferenced only when
  // it holds a value.
  return !qualifier || *r.qualifier == *qualifier;
}

}  // namespace

fs::path grants_path() { return trust_dir() / "grants.json"; }

std::expected<GrantStore, json::Error> GrantStore::from_json(std::string_view text) {
  return json::from_str<GrantStore>(text);
}

std::string GrantStore::to_json() const { return json::to_string_pretty(*this); }

StoreResult<GrantStore> GrantStore::load() { return load_from(grants_path()); }

StoreResult<GrantStore> GrantStore::load_from(const fs::path& path) {
  LoadedStore<GrantStore> loaded = read_json_store<GrantStore>(path);
  // Unreadable alone becomes an error; in any other state the caller gets the store the reader
  // produced.
  if (loaded.state == StoreFileState::Unreadable) return std::unexpected(StoreError::make(StoreErrc::Io, loaded.problem));
  return std::move(loaded.store);
}

StoreResult<void> GrantStore::save() const { return save_to(grants_path()); }

StoreResult<void> GrantStore::save_to(const fs::path& path) const {
  return save_json_store(path, *this, kGrantFileOptions);
}

StoreResult<bool> GrantStore::update(const std::function<bool(GrantStore&)>& change) {
  return update_at(grants_path(), change);
}

StoreResult<bool> GrantStore::update_at(const fs::path& path, const std::function<bool(GrantStore&)>& change) {
  return update_json_store<GrantStore>(path, kGrantFileOptions, change);
}

bool GrantStore::contains(std::string_view capability, std::string_view agent, std::string_view node,
                          std::optional<std::string_view> qualifier) const {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const GrantRow& r) { return matches(r, capability, agent, node, qualifier); });
}

bool GrantStore::grant(std::string_view capability, std::string_view agent, std::string_view node,
                       std::optional<std::string_view> qualifier) {
  // This check keeps a repeated grant from adding a second equal row.
  if (contains(capability, agent, node, qualifier)) return false;
  GrantRow row{std::string(capability), std::string(agent), std::string(node), std::nullopt};
  if (qualifier) row.qualifier = std::string(*qualifier);
  rows.push_back(std::move(row));
  return true;
}

bool GrantStore::revoke(std::string_view capability, std::string_view agent, std::string_view node,
                        std::optional<std::string_view> qualifier) {
  // The erased count can exceed one when a loaded file already held duplicates.
  return std::erase_if(rows, [&](const GrantRow& r) { return matches(r, capability, agent, node, qualifier); }) >
         0;
}

}  // namespace kyt::store
