#pragma once
// The subnets this node is detached from, identity/attachment.json: it keeps
// their seeds but does not serve them. The served subnets are the subnet
// store's less these.
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct AttachmentStore {
  std::set<std::string> detached;  // written in ascending byte order

  // The store of identity/attachment.json (or `path`); empty when the file
  // is missing, unreadable or does not decode. Never fails.
  static AttachmentStore load();
  static AttachmentStore load_from(const std::filesystem::path& path);

  // A store holding `names`, each once.
  static AttachmentStore from_names(std::span<const std::string> names);

  // Replaces attachment.json (or `path`) with this store; a file there that
  // does not decode is moved aside first.
  StoreResult<void> save() const;
  StoreResult<void> save_to(const std::filesystem::path& path) const;

  // Under the store's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved.
  static StoreResult<bool> update(const std::function<bool(AttachmentStore&)>& change);
  static StoreResult<bool> update_at(const std::filesystem::path& path,
                                     const std::function<bool(AttachmentStore&)>& change);

  // Adds (`detached` true) or removes the name; true when the set changed.
  bool set_detached(std::string_view subnet, bool detached);
  // True when the name is detached.
  bool is_detached(std::string_view subnet) const;
  // Removes every detached name from `subnets`; the rest keep their order.
  void without_detached(std::vector<std::string>& subnets) const;

  bool operator==(const AttachmentStore&) const = default;
};

inline auto json_schema(json::For<AttachmentStore>) {
  return json::record("AttachmentStore", json::def("detached", &AttachmentStore::detached));
}

}  // namespace kyt::store
