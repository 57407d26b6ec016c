/*
 * Keeps the endpoint access lists in a JSON trust file and answers whether a node may reach an
 * endpoint. Loading turns a read or decode failure into the `damaged` flag instead of an error,
 * and that flag then makes the gate refuse and the save fail. Lookup, grant, revoke and the gate
 * work on an endpoint's first entry, while removal takes all of its entries. Grants, revokes and
 * removals change memory only, so they need a save, or must run inside an update callback, to
 * reach the disk.
 */
#include "kyt-identity/access_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

// With fail_closed a file that does not decode is refused rather than replaced: a fresh empty list
// in its place would open every endpoint.
constexpr StoreFileOptions kAccessFileOptions{.durable = false, .fail_closed = true};

AccessEntry* first_entry(std::vector<AccessEntry>& entries, std::string_view endpoint) {
  for (AccessEntry& e : entries)
    if (e.endpoint == endpoint) return &e;
  return nullptr;
}

}  // namespace

fs::path access_path() { return trust_dir() / "access.json"; }

std::expected<AccessStore, json::Error> AccessStore::from_json(std::string_view text) {
  return json::from_str<AccessStore>(text);
}

std::string AccessStore::to_json() const { return json::to_string_pretty(*this); }

AccessStore AccessStore::load() { return load_from(access_path()); }

AccessStore AccessStore::load_from(const fs::path& path) {
  LoadedStore<AccessStore> loaded = read_json_store<AccessStore>(path);
  // A missing file is neither state, so the store starts empty, undamaged and savable.
  loaded.store.damaged =
      loaded.state == StoreFileState::Damaged || loaded.state == StoreFileState::Unreadable;
  if (loaded.state == StoreFileState::Unreadable) loaded.store.unreadable = std::move(loaded.problem);
  return std::move(loaded.store);
}

StoreResult<void> AccessStore::save() const { return save_to(access_path()); }

StoreResult<void> AccessStore::save_to(const fs::path& path) const {
  // The flag belongs to this object, so after the file is repaired the store must be loaded again
  // before a save can succeed.
  if (damaged) {
    return std::unexpected(StoreError::make(
        StoreErrc::InvalidData,
        fmt::format("{} could not be read when it was loaded; it was left in place: repair or remove it",
                    path.string())));
  }
  return save_json_store(path, *this, kAccessFileOptions);
}

StoreResult<bool> AccessStore::update(const std::function<bool(AccessStore&)>& change) {
  return update_at(access_path(), change);
}

StoreResult<bool> AccessStore::update_at(const fs::path& path, const std::function<bool(AccessStore&)>& change) {
  return update_json_store<AccessStore>(path, kAccessFileOptions, change);
}

const AccessEntry* AccessStore::entry(std::string_view endpoint) const {
  for (const AccessEntry& e : entries)
    if (e.endpoint == endpoint) return &e;
  return nullptr;
}

bool AccessStore::remove(std::string_view endpoint) {
  // Erasing just the first entry would let a duplicate behind it take over the gate.
  return std::erase_if(entries, [&](const AccessEntry& e) { return e.endpoint == endpoint; }) > 0;
}

void AccessStore::grant_node(std::string_view endpoint, std::string_view node) {
  AccessEntry* e = first_entry(entries, endpoint);
  if (!e) {
    entries.push_back(AccessEntry{std::string(endpoint), {std::string(node)}, {}});
    return;
  }
  if (std::find(e->nodes.begin(), e->nodes.end(), node) == e->nodes.end()) e->nodes.emplace_back(node);
}

bool AccessStore::revoke_node(std::string_view endpoint, std::string_view node) {
  AccessEntry* e = first_entry(entries, endpoint);
  if (!e) return false;
  return std::erase(e->nodes, node) > 0;
}

bool AccessStore::allows(std::string_view endpoint, std::string_view node, bool bypass) const {
  if (bypass) return true;
  // Must come before the lookup: a damaged store loads without entries, and a missing entry means
  // open.
  if (damaged) return false;
  const AccessEntry* e = entry(endpoint);
  if (!e) return true;
  return std::find(e->nodes.begin(), e->nodes.end(), node) != e->nodes.end();
}

}  // namespace kyt::store
