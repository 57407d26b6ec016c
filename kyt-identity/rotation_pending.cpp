/*
 * Keeps the schedule of pending seed rotations, one entry per subnet name, and moves it to and
 * from its JSON file. Reading, saving and locked updates are left to the shared JSON store
 * functions, and the versions without a path use the standard location. The schedule, due and
 * remove methods work on the map in memory only, so their effect lasts only if the store is then
 * saved or they run inside an update callback.
 */
#include "kyt-identity/rotation_pending.h"

#include <algorithm>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {
constexpr StoreFileOptions kRotationFileOptions{};
}

std::expected<RotationPending, json::Error> RotationPending::from_json(std::string_view text) {
  return json::from_str<RotationPending>(text);
}

std::string RotationPending::to_json() const { return json::to_string_pretty(*this); }

RotationPending RotationPending::load() { return load_from(rotation_pending_path()); }

RotationPending RotationPending::load_from(const fs::path& path) {
  return read_json_store<RotationPending>(path).store;
}

StoreResult<void> RotationPending::save() const { return save_to(rotation_pending_path()); }

StoreResult<void> RotationPending::save_to(const fs::path& path) const {
  return save_json_store(path, *this, kRotationFileOptions);
}

StoreResult<bool> RotationPending::update(const std::function<bool(RotationPending&)>& change) {
  return update_at(rotation_pending_path(), change);
}

StoreResult<bool> RotationPending::update_at(const fs::path& path,
                                             const std::function<bool(RotationPending&)>& change) {
  return update_json_store<RotationPending>(path, kRotationFileOptions, change);
}

void RotationPending::schedule(std::string_view subnet, std::span<const std::string> node_ids,
                               std::uint64_t deadline_ms) {
  auto [it, fresh] = subnets.try_emplace(std::string(subnet), PendingRotation{deadline_ms, {}});
  PendingRotation& p = it->second;
  // A fresh entry already has this deadline. For an existing one the earlier wins: 5000 followed
  // by 9000 stays 5000.
  if (!fresh) p.deadline_ms = std::min(p.deadline_ms, deadline_ms);
  for (const std::string& id : node_ids) {
    // Searching the growing list also drops ids repeated within one request.
    if (std::find(p.revokees.begin(), p.revokees.end(), id) == p.revokees.end()) p.revokees.push_back(id);
  }
}

// Nothing is removed here, so a subnet is reported again on each call until remove drops its
// entry.
std::vector<std::string> RotationPending::due(std::uint64_t now_ms) const {
  std::vector<std::string> names;
  for (const auto& [name, p] : subnets)
    if (p.deadline_ms <= now_ms) names.push_back(name);
  return names;
}

bool RotationPending::remove(std::string_view subnet) { return subnets.erase(std::string(subnet)) > 0; }

}  // namespace kyt::store
