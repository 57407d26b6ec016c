#include "kyt-store/perch_tree.h"

#include "kyt-codec/utf8.h"
#include "kyt-store/home_door.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// Whether `e` is a real folder whose info.json is a regular file; an error
// when it is a real folder whose info.json cannot be looked at. A link
// where a perch belongs is none, and is added to `links` when given.
std::expected<bool, std::string> perch_entry(const HomeEntry& e, std::vector<fs::path>* links) {
  if (e.kind == EntryKind::Link && links != nullptr) links->push_back(e.path);
  if (e.kind != EntryKind::Folder) return false;
  auto info = home_entry_kind(e.path / "info.json");
  if (!info) return std::unexpected(std::move(info.error().detail));
  return *info == EntryKind::File;
}

std::expected<std::vector<HomeEntry>, std::string> entries_of(const fs::path& folder) {
  auto entries = list_home_folder(folder);
  if (!entries) return std::unexpected(std::move(entries.error().detail));
  return std::move(*entries);
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> list_perch_tree(const fs::path& root, std::vector<fs::path>* links) {
  auto top = entries_of(root);
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<fs::path> out;
  for (const HomeEntry& e : *top) {
    auto perch = perch_entry(e, links);
    if (!perch) return std::unexpected(std::move(perch.error()));
    if (e.kind != EntryKind::Folder) continue;
    if (*perch) out.push_back(e.path);
    auto nested = entries_of(e.path / "nested");
    if (!nested) return std::unexpected(std::move(nested.error()));
    for (const HomeEntry& child : *nested) {
      auto is_child = perch_entry(child, links);
      if (!is_child) return std::unexpected(std::move(is_child.error()));
      if (*is_child) out.push_back(child.path);
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> list_perch_names(const fs::path& folder) {
  auto entries = entries_of(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> out;
  for (HomeEntry& e : *entries) {
    auto perch = perch_entry(e, nullptr);
    if (!perch) return std::unexpected(std::move(perch.error()));
    if (*perch && proto::utf8_valid(e.name)) out.push_back(std::move(e.name));
  }
  return out;
}

}  // namespace kyt::store
