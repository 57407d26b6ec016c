#include "kyt-store/perch_tree.h"

#include "kyt-codec/utf8.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// A real folder (a link to one does not count) whose info.json is a regular
// file (following links).
bool is_perch_entry(const fs::directory_entry& e) {
  std::error_code ec;
  if (!e.is_directory(ec) || e.is_symlink(ec)) return false;
  return fs::is_regular_file(e.path() / "info.json", ec);
}

bool is_real_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

// Calls `fn` for each entry of `dir`; an unreadable folder or entry is skipped.
template <typename Fn>
void for_each_entry(const fs::path& dir, Fn fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    fn(*it);
  }
}

}  // namespace

std::vector<fs::path> list_perch_tree(const fs::path& root) {
  std::vector<fs::path> out;
  for_each_entry(root, [&](const fs::directory_entry& e) {
    if (!is_real_folder(e)) return;
    if (is_perch_entry(e)) out.push_back(e.path());
    for_each_entry(e.path() / "nested", [&](const fs::directory_entry& child) {
      if (is_perch_entry(child)) out.push_back(child.path());
    });
  });
  return out;
}

std::vector<std::string> list_perch_names(const fs::path& folder) {
  std::vector<std::string> out;
  for_each_entry(folder, [&](const fs::directory_entry& e) {
    if (!is_perch_entry(e)) return;
    std::string name = e.path().filename().string();
    if (proto::utf8_valid(name)) out.push_back(std::move(name));
  });
  return out;
}

}  // namespace kyt::store
