/*
 * Loads, saves and queries the per-endpoint visibility maps. A load that finds an unusable file
 * sets `damaged`, which the queries and save_to consult, so one bad read hides every endpoint and
 * blocks the write-back. is_synced builds on is_hidden, so hiding an endpoint also stops its
 * synchronisation. The mutators change memory only; their effect lasts once a save or an update
 * writes it.
 */
#include "kyt-identity/visibility_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

// save_to and update_at pass the same options, so a direct save and a locked update follow one
// policy.
constexpr StoreFileOptions kVisibilityFileOptions{.durable = false, .fail_closed = true};

// These maps use the default ordering, which cannot look up a string_view, so a temporary string
// is built.
template <class M>
auto find_key(M& map, std::string_view key) {
  return map.find(std::string(key));
}

}  // namespace

std::expected<VisibilityStore, json::Error> VisibilityStore::from_json(std::string_view text) {
  return json::from_str<VisibilityStore>(text);
}

std::string VisibilityStore::to_json() const { return json::to_string_pretty(*this); }

VisibilityStore VisibilityStore::load() { return load_from(visibility_path()); }

VisibilityStore VisibilityStore::load_from(const fs::path& path) {
  LoadedStore<VisibilityStore> loaded = read_json_store<VisibilityStore>(path);
  loaded.store.damaged =
      loaded.state == StoreFileState::Damaged || loaded.state == StoreFileState::Unreadable;
  // Failing closed hides every endpoint: say why, naming the file.
  if (loaded.state == StoreFileState::Damaged) report_damaged_store_left(path, loaded.problem);
  // Without the move, returning a member of a local would copy all three maps.
  return std::move(loaded.store);
}

SubnetResult<void> VisibilityStore::save() const { return save_to(visibility_path()); }

SubnetResult<void> VisibilityStore::save_to(const fs::path& path) const {
  // After a failed load the maps do not hold the file's settings, so writing them would wipe out
  // what can still be repaired.
  if (damaged) {
    return std::unexpected(SubnetStoreError::io(fmt::format(
        "{} could not be read when it was loaded; it was left in place: repair or remove it", path.string())));
  }
  auto r = save_json_store(path, *this, kVisibilityFileOptions);
  if (!r) return std::unexpected(SubnetStoreError::io(r.error().message()));
  return {};
}

SubnetResult<bool> VisibilityStore::update(const std::function<bool(VisibilityStore&)>& change) {
  return update_at(visibility_path(), change);
}

SubnetResult<bool> VisibilityStore::update_at(const fs::path& path,
                                              const std::function<bool(VisibilityStore&)>& change) {
  auto r = update_json_store<VisibilityStore>(path, kVisibilityFileOptions, change);
  if (!r) return std::unexpected(SubnetStoreError::io(r.error().message()));
  return *r;
}

bool VisibilityStore::is_hidden(std::string_view endpoint, std::string_view subnet,
                                bool hide_new_endpoints) const {
  if (damaged) return true;
  // An override of false is an answer too, so the stored value is returned. Overrides for other
  // subnets only fall through.
  if (auto o = find_key(overrides, endpoint); o != overrides.end()) {
    if (auto s = find_key(o->second, subnet); s != o->second.end()) return s->second;
  }
  // Only a true flag decides here; false leaves the choice to default_hide.
  if (hide_new_endpoints) return true;
  if (auto d = find_key(default_hide, endpoint); d != default_hide.end()) return d->second;
  return false;
}

bool VisibilityStore::is_synced(std::string_view endpoint, std::string_view subnet,
                                bool hide_new_endpoints) const {
  if (is_hidden(endpoint, subnet, hide_new_endpoints)) return false;
  auto list = find_key(sync_subnets, endpoint);
  if (list == sync_subnets.end()) return false;
  return std::find(list->second.begin(), list->second.end(), subnet) != list->second.end();
}

void VisibilityStore::set_sync_subnets(std::string_view endpoint, std::vector<std::string> subnets) {
  sync_subnets.insert_or_assign(std::string(endpoint), std::move(subnets));
}

bool VisibilityStore::seed_sync_subnets(std::string_view endpoint, std::string_view subnet) {
  // An existing list is kept even when empty, so an endpoint set to synchronise nowhere is not
  // seeded again.
  return sync_subnets.try_emplace(std::string(endpoint), std::vector<std::string>{std::string(subnet)}).second;
}

bool VisibilityStore::forget_endpoint(std::string_view endpoint) {
  const std::string key(endpoint);
  // Each erase runs on its own line because || between the calls would stop at the first hit and
  // leave entries in the later maps.
  const bool a = default_hide.erase(key) > 0;
  const bool b = overrides.erase(key) > 0;
  const bool c = sync_subnets.erase(key) > 0;
  return a || b || c;
}

}  // namespace kyt::store
