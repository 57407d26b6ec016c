#include "kyt-store/perch_tree.h"

#include "kyt-codec/utf8.h"
#include "kyt-platform/folder_access.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// Whether `e` is a real folder (a link to one does not count) whose
// info.json is a regular file (following links); an error when it is a real
// folder whose info.json cannot be looked at.
std::expected<bool, std::string> perch_entry(const fs::directory_entry& e) {
  std::error_code ec;
  if (!e.is_directory(ec) || e.is_symlink(ec)) return false;
  const fs::path info = e.path() / "info.json";
  const fs::file_status st = fs::status(info, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return std::unexpected("cannot read " + e.path().string() + ": " + ec.message());
  return fs::is_regular_file(st);
}

bool is_real_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> list_perch_tree(const fs::path& root) {
  auto top = platform::list_folder(root);
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : *top) {
    if (!is_real_folder(e)) continue;
    auto perch = perch_entry(e);
    if (!perch) return std::unexpected(std::move(perch.error()));
    if (*perch) out.push_back(e.path());
    auto nested = platform::list_folder(e.path() / "nested");
    if (!nested) return std::unexpected(std::move(nested.error()));
    for (const fs::directory_entry& child : *nested) {
      auto is_child = perch_entry(child);
      if (!is_child) return std::unexpected(std::move(is_child.error()));
      if (*is_child) out.push_back(child.path());
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> list_perch_names(const fs::path& folder) {
  auto entries = platform::list_folder(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> out;
  for (const fs::directory_entry& e : *entries) {
    auto perch = perch_entry(e);
    if (!perch) return std::unexpected(std::move(perch.error()));
    if (!*perch) continue;
    std::string name = e.path().filename().string();
    if (proto::utf8_valid(name)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace kyt::store
