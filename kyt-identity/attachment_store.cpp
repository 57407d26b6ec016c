/*
 * Keeps the set of detached subnet names in a JSON file and filters subnet lists by it. Loading
 * falls back to an empty set on failure, so callers get a usable store but no word of the problem.
 * Changes to the set stay in memory until saved, while an update reads, changes and saves in one
 * call.
 */
#include "kyt-identity/attachment_store.h"

#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {
// Default options, without the fail_closed setting of the access lists: a file that does not
// decode does not block saving.
constexpr StoreFileOptions kAttachmentFileOptions{};
}

AttachmentStore AttachmentStore::load() { return load_from(attachment_path()); }

AttachmentStore AttachmentStore::load_from(const fs::path& path) {
  // The load state is dropped here, so a broken file counts as no subnet being detached.
  return read_json_store<AttachmentStore>(path).store;
}

AttachmentStore AttachmentStore::from_names(std::span<const std::string> names) {
  AttachmentStore s;
  s.detached.insert(names.begin(), names.end());
  return s;
}

StoreResult<void> AttachmentStore::save() const { return save_to(attachment_path()); }

StoreResult<void> AttachmentStore::save_to(const fs::path& path) const {
  return save_json_store(path, *this, kAttachmentFileOptions);
}

StoreResult<bool> AttachmentStore::update(const std::function<bool(AttachmentStore&)>& change) {
  return update_at(attachment_path(), change);
}

StoreResult<bool> AttachmentStore::update_at(const fs::path& path,
                                             const std::function<bool(AttachmentStore&)>& change) {
  return update_json_store<AttachmentStore>(path, kAttachmentFileOptions, change);
}

bool AttachmentStore::set_detached(std::string_view subnet, bool is_detached_now) {
  // emplace reports false for a name already present, which gives the "set changed" result
  // directly.
  if (is_detached_now) return detached.emplace(subnet).second;
  auto it = detached.find(std::string(subnet));
  if (it == detached.end()) return false;
  detached.erase(it);
  return true;
}

bool AttachmentStore::is_detached(std::string_view subnet) const {
  return detached.contains(std::string(subnet));
}

void AttachmentStore::without_detached(std::vector<std::string>& subnets) const {
  std::erase_if(subnets, [&](const std::string& s) { return detached.contains(s); });
}

}  // namespace kyt::store
