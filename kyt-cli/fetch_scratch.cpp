/*
 * Names the scratch files of downloads and clears away those left behind. The process id written
 * into a name by fetch_scratch_path is read back by the sweep, which uses it to decide whether the
 * owner may still be writing. The two directions share the prefix and suffix constants, so the
 * name format must change in both together.
 */
#include "kyt-cli/fetch_scratch.h"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "kyt-platform/process_facts.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchPrefix = ".fetch-";
constexpr std::string_view kScratchSuffix = ".part";

// The owner's process id in a scratch file name; none for any other name.
std::optional<std::uint32_t> scratch_owner(std::string_view name) {
  if (!name.starts_with(kScratchPrefix) || !name.ends_with(kScratchSuffix)) return std::nullopt;
  name.remove_suffix(kScratchSuffix.size());
  // Artifact names contain dashes themselves, so the id is what follows the last one:
  // "kyt-linux-4321" gives 4321.
  const std::size_t dash = name.rfind('-');
  // In ".fetch-kyt.part" the last dash is the prefix's own, at index 6, below the prefix length of
  // 7, so there is no owner.
  if (dash == std::string_view::npos || dash < kScratchPrefix.size()) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return pid;
}

bool scratch_abandoned(const fs::directory_entry& entry, std::uint32_t owner, std::uint32_t own_pid,
                       fs::file_time_type now) {
  if (owner == own_pid || !platform::pid_alive(owner)) return true;
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(entry.path(), ec);
  // A file whose time cannot be read is kept.
  return !ec && now - modified >= kFetchScratchIdle;
}

}  // namespace

fs::path fetch_scratch_path(const fs::path& releases, std::string_view artifact, std::uint32_t pid) {
  return releases / fmt::format("{}{}-{}{}", kScratchPrefix, artifact, pid, kScratchSuffix);
}

std::vector<fs::path> sweep_fetch_scratch(const fs::path& releases, std::uint32_t own_pid,
                                          fs::file_time_type now) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = scratch_owner(it->path().filename().string());
    if (!owner) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a plain file needs the second test to be left
    // alone.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (!scratch_abandoned(*it, *owner, own_pid, now)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec) && !rm_ec) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace kyt::cli
