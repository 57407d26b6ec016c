#include "kyt-store/home_door.h"
#include "kyt-store/hosted_at_stop.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

std::filesystem::path hosted_at_stop_path() { return data_home() / "hosted-at-stop"; }

StoreResult<void> note_hosted_at_stop(const std::filesystem::path& file, const std::vector<std::string>& endpoints) {
  std::string text;
  for (const std::string& id : endpoints) {
    if (id.empty() || id.find('\n') != std::string::npos) continue;
    text += id;
    text += '\n';
  }
  return write_file_atomic(file, text, true);
}

namespace {

std::set<std::string> read_ids(const std::filesystem::path& file) {
  std::set<std::string> ids;
  auto text = read_text_file(file);
  if (!text) return ids;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    const std::string line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) ids.insert(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ids;
}

}  // namespace

StoreResult<void> add_hosted_at_stop(const std::filesystem::path& file, const std::vector<std::string>& endpoints) {
  // Ids the note holds already (the stop noted them before the daemon
  // ended) leave it as it is: a start that takes it meanwhile takes them.
  const std::set<std::string> noted = read_ids(file);
  if (std::ranges::all_of(endpoints, [&](const std::string& id) {
        return id.empty() || id.find('\n') != std::string::npos || noted.contains(id);
      }))
    return {};
  // Under the note's lock: a start taking it meanwhile takes the note
  // before or after this addition, never loses it.
  auto lock = lock_store_file(file);
  if (!lock) return std::unexpected(lock.error());
  std::set<std::string> ids = read_ids(file);
  ids.insert(endpoints.begin(), endpoints.end());
  return note_hosted_at_stop(file, std::vector<std::string>(ids.begin(), ids.end()));
}

std::set<std::string> take_hosted_at_stop(const std::filesystem::path& file) {
  // No note, nothing to take: its lock is neither made nor waited for.
  if (file.empty()) return {};
  if (auto there = home_entry_kind(file); !there || !*there) return {};
  // A note that cannot be locked is still taken: the start goes on.
  auto lock = lock_store_file(file);
  std::set<std::string> ids = read_ids(file);
  (void)remove_home_file(file);
  return ids;
}

}  // namespace kyt::store
