/*
 * Keeps the anchor and interval of a session's pulse in a file and decides which anchor holds
 * after a start. The functions ending in _in take the folder as an argument; their counterparts
 * look up the data home and pass it on. A write checks the session id, chooses the anchor, creates
 * the folder and replaces the file, and the first of these steps to fail returns its error.
 */
#include "kyt-proto/ipc_deadline_anchor.h"

#include <fstream>
#include <iterator>
#include <string>

#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/record_file.h"

namespace kyt::proto {

bool usable_in_file_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

platform::PlatformResult<std::filesystem::path> deadline_anchor_path_in(const std::filesystem::path& home,
                                                                        std::string_view session_id) {
  if (!usable_in_file_name(session_id)) {
    return std::unexpected(platform::PlatformError::make(
        platform::PlatformErrc::InvalidInput,
        "session id \"" + std::string(session_id) + "\" cannot be part of a file name"));
  }
  return home / ("deadline-" + std::string(session_id) + ".json");
}

platform::PlatformResult<std::filesystem::path> deadline_anchor_path(std::string_view session_id) {
  auto home = platform::data_home();
  if (!home) return std::unexpected(home.error());
  return deadline_anchor_path_in(*home, session_id);
}

std::optional<DeadlineAnchor> read_deadline_anchor(const std::filesystem::path& path) {
  auto text = platform::read_record(path);
  if (!text) return std::nullopt;
  auto anchor = json::from_str<DeadlineAnchor>(*text);
  if (!anchor) return std::nullopt;
  return *anchor;
}

platform::PlatformResult<DeadlineAnchor> write_deadline_anchor_in(const std::filesystem::path& home,
                                                                  std::string_view session_id,
                                                                  std::uint64_t interval_ms, BrainStartReason reason,
                                                                  std::uint64_t now_ms) {
  auto path = deadline_anchor_path_in(home, session_id);
  if (!path) return std::unexpected(path.error());
  DeadlineAnchor chosen{now_ms, interval_ms == 0 ? kDefaultPulseIntervalMs : interval_ms};
  // With {1000, 5000} stored, an Update at 9000 asking for 2000 gives {1000, 2000}; a Cold or
  // Crash start gives {9000, 2000}. An anchor that cannot be read is no error: now_ms simply
  // stays.
  if (reason == BrainStartReason::Update) {
    if (auto stored = read_deadline_anchor(*path)) chosen.anchor_ms = stored->anchor_ms;
  }
  // Comes after the path check, so a refused session id creates no folder, and before the write,
  // whose temporary file needs the folder.
  if (auto made = platform::create_private_dir_all(home); !made) return std::unexpected(made.error());
  // Replaced whole through a temporary sibling, so a reader never meets a
  // half-written grid.
  if (auto written = platform::replace_file(*path, json::to_string(chosen)); !written) {
    return std::unexpected(written.error());
  }
  return chosen;
}

platform::PlatformResult<DeadlineAnchor> write_deadline_anchor(std::string_view session_id, std::uint64_t interval_ms,
                                                               BrainStartReason reason, std::uint64_t now_ms) {
  auto home = platform::data_home();
  if (!home) return std::unexpected(home.error());
  return write_deadline_anchor_in(*home, session_id, interval_ms, reason, now_ms);
}

}  // namespace kyt::proto
