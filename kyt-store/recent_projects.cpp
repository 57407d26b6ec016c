/*
 * Keeps lists of recent projects and recent home subnets as text files, newest first, one entry
 * per line. Each kind has a shared list and separate ones, per endpoint for projects and per
 * project for subnets. Recording trims the value and pushes it onto the shared list, then onto the
 * separate one if the id or key may serve as a file name. Loading puts the separate list before
 * the shared one and drops repeats. Recording and forgetting report no failure, and a list that
 * cannot be read loads as empty.
 */
#include "kyt-store/home_door.h"
#include "kyt-store/recent_projects.h"

#include <algorithm>
#include <set>

#include "kyt-codec/utf8.h"
#include "kyt-platform/file_lock.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

fs::path shared_list(const fs::path& home) { return home / "recent_home"; }

// The endpoint's own list; nullopt for an id that must not become a path.
std::optional<fs::path> endpoint_list(const fs::path& home, const std::optional<std::string>& id) {
  if (!id || !proto::validate_endpoint_id(*id)) return std::nullopt;
  return home / "recent_home_projects" / *id;
}

fs::path shared_home_list(const fs::path& home) { return home / "recent_home_subnets"; }

// The project's own list of home subnets; nullopt for a key that must not
// become a path.
std::optional<fs::path> project_home_list(const fs::path& home, const std::optional<std::string>& key) {
  // The length 3 makes the NUL byte part of the refused set; without it the view would end after
  // the backslash.
  if (!key || key->empty() || *key == "." || *key == ".." ||
      key->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8 keys
  // such as "é" (0xC3 0xA9) are accepted.
  for (char c : *key)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  return home / "recent_home_subnets_by_project" / *key;
}

// The entries of `first` then `second`, each once, first occurrence kept.
std::vector<std::string> merged_lists(std::vector<std::string> first, std::vector<std::string> second) {
  // Own [b, a] and shared [a, c, b] give [b, a, c]: the order of the first list wins.
  first.insert(first.end(), second.begin(), second.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& e : first)
    if (seen.insert(e).second) out.push_back(std::move(e));
  return out;
}

// Moves `project` to the front of the list in `file`. The read and the write
// run under a lock on a hidden sibling so two recorders lose no entry, and
// the file is replaced whole so a reader never sees half a list.
void push_front(const fs::path& file, const std::string& project) {
  // The lock file lives in the same folder as the list, so the folder must exist before the lock
  // is taken.
  if (!create_dir_all(file.parent_path())) return;
  auto lock = platform::FileLock::acquire(file.parent_path() / ("." + file.filename().string() + ".lock"));
  std::vector<std::string> entries = read_recent_list(file);
  // Erasing first turns a repeat into a move: [a, b, c] with c recorded again becomes [c, a, b]
  // and does not grow.
  std::erase(entries, project);
  entries.insert(entries.begin(), project);
  // New entries go in at the front, so the cut drops the oldest.
  if (entries.size() > kRecentProjectsMax) entries.resize(kRecentProjectsMax);
  std::string text;
  for (const std::string& e : entries) {
    if (!text.empty()) text += '\n';
    text += e;
  }
  (void)replace_file(file, text);
}

}  // namespace

std::vector<std::string> read_recent_list(const fs::path& file) {
  std::vector<std::string> out;
  auto text = read_text_file(file);
  // A missing file, one past the default size bound and one that is not UTF-8 all give an empty
  // list.
  if (!text || !proto::utf8_valid(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // Without a newline nl is npos, and substr then takes all that is left, so a last line needs
    // no line end. "a\n\n b" gives "a" and "b": blank lines are dropped after trimming.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = proto::trim_white_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

void record_recent_project(const fs::path& data_home, const std::optional<std::string>& endpoint_id,
                           std::string_view project) {
  const std::string trimmed(proto::trim_white_space(project));
  if (trimmed.empty()) return;
  push_front(shared_list(data_home), trimmed);
  // An absent or refused id skips only this step; the shared list above has the project by then.
  if (auto own = endpoint_list(data_home, endpoint_id)) push_front(*own, trimmed);
}

void forget_recent_projects(const fs::path& data_home, std::string_view endpoint_id) {
  auto own = endpoint_list(data_home, std::string(endpoint_id));
  // A refused id names no list, so nothing is removed. The shared list keeps what this endpoint
  // recorded.
  if (!own) return;
  // Must be the same name push_front builds for this list, or the two would not exclude each
  // other.
  const fs::path lock_path = own->parent_path() / ("." + own->filename().string() + ".lock");
  {
    // Under the recorders' lock, so none is halfway through a write.
    auto lock = platform::FileLock::acquire(lock_path);
    (void)remove_home_file(*own);
  }
  (void)remove_home_file(lock_path);
}

void record_recent_project(const std::optional<std::string>& endpoint_id, std::string_view project) {
  record_recent_project(data_home(), endpoint_id, project);
}

std::vector<std::string> load_recent_home_projects(const fs::path& data_home,
                                                   const std::optional<std::string>& endpoint_id) {
  std::vector<std::string> all;
  if (auto own = endpoint_list(data_home, endpoint_id)) all = read_recent_list(*own);
  std::vector<std::string> shared = read_recent_list(shared_list(data_home));
  // The endpoint's own entries go in first, so a project on both lists keeps its own-list
  // position. The result is not cut to kRecentProjectsMax: two full lists with nothing in common
  // give twice that many.
  all.insert(all.end(), shared.begin(), shared.end());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& e : all)
    if (seen.insert(e).second) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> load_recent_home_projects(const std::optional<std::string>& endpoint_id) {
  return load_recent_home_projects(data_home(), endpoint_id);
}

void record_recent_home(const fs::path& data_home, const std::optional<std::string>& project_key,
                        std::string_view subnet) {
  const std::string trimmed(proto::trim_white_space(subnet));
  if (trimmed.empty()) return;
  push_front(shared_home_list(data_home), trimmed);
  // The subnet also goes to the project's list, so each project keeps its own order whatever other
  // projects record.
  if (auto own = project_home_list(data_home, project_key)) push_front(*own, trimmed);
}

void record_recent_home(const std::optional<std::string>& project_key, std::string_view subnet) {
  record_recent_home(data_home(), project_key, subnet);
}

std::vector<std::string> load_recent_home_subnets(const fs::path& data_home,
                                                  const std::optional<std::string>& project_key) {
  std::vector<std::string> own;
  // With no usable key, own stays empty and the result is the shared list alone.
  if (auto file = project_home_list(data_home, project_key)) own = read_recent_list(*file);
  return merged_lists(std::move(own), read_recent_list(shared_home_list(data_home)));
}

std::vector<std::string> load_recent_home_subnets(const std::optional<std::string>& project_key) {
  return load_recent_home_subnets(data_home(), project_key);
}

}  // namespace kyt::store
