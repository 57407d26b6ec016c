#include "kyt-psyche/psyche_support.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <unistd.h>

#include "kyt-platform/broken_pipe.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace kyt::psyche {

namespace fs = std::filesystem;

std::string perch_field_or_local(std::string_view endpoint_id) {
  auto info = store::read_info_json(store::perch_dir(endpoint_id));
  if (info && info->home_subnet && !info->home_subnet->empty()) return *info->home_subnet;
  return "local";
}

namespace {

std::string normalize_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool path_is_within(std::string_view path, std::string_view base) {
  const std::string p = normalize_slashes(path);
  const std::string b = normalize_slashes(base);
  if (b.empty()) return false;
  if (p == b) return true;
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

namespace {

std::mutex g_warned_mutex;

// Made on first use: a global set would be built as every command starts
// and torn down as it ends, reaching cold code each time, for a table that
// few commands ever use.
std::set<std::string, std::less<>>& warned() {
  static std::set<std::string, std::less<>> keys;
  return keys;
}

}  // namespace

void warn_once(std::string_view key, std::string_view line) {
  bool first = false;
  {
    std::lock_guard lock(g_warned_mutex);
    first = warned().emplace(key).second;
  }
  if (!first) return;
  std::string text(line);
  text.push_back('\n');
  (void)platform::write_stderr(text);
}

void forget_warnings() {
  std::lock_guard lock(g_warned_mutex);
  warned().clear();
}

bool take_more_done_marker(std::string_view endpoint_id) {
  const fs::path marker = store::more_done_marker_path(endpoint_id);
  return ::unlink(marker.c_str()) == 0;
}

void mark_perch_offline(const fs::path& perch) { (void)store::set_info_status(perch, "offline"); }

}  // namespace kyt::psyche
