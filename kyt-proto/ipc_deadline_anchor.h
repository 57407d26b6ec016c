#pragma once
// The deadline anchor file, deadline-<session_id>.json in the data home: the
// origin and period of a pulse's grid of deadlines (anchor, anchor +
// interval, anchor + 2 x interval, ... in Unix milliseconds), kept so that a
// brain restarted for an update goes on with the same grid.
//
// Content: {"anchor_ms":N,"interval_ms":M}, compact, no line feed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kyt-json/json_record.h"
#include "kyt-platform/platform_error.h"

namespace kyt::proto {

struct DeadlineAnchor {
  std::uint64_t anchor_ms = 0;
  std::uint64_t interval_ms = 0;
  bool operator==(const DeadlineAnchor&) const = default;
};

inline auto json_schema(json::For<DeadlineAnchor>) {
  return json::record("DeadlineAnchor", json::req("anchor_ms", &DeadlineAnchor::anchor_ms),
                      json::req("interval_ms", &DeadlineAnchor::interval_ms));
}

// Why the brain process started.
enum class BrainStartReason : std::uint8_t { Cold, Crash, Update };

// The period used when 0 is asked for.
inline constexpr std::uint64_t kDefaultPulseIntervalMs = 5000;

// Whether a session id (or another id from a record or a peer) can stand in
// a file name: not empty, ".", "..", and no "/", NUL or other control
// character.
bool usable_in_file_name(std::string_view id);

// <home>/deadline-<session_id>.json. InvalidInput when the session id is
// not usable as part of a file name (empty, "." or "..", a "/", a NUL or
// another control character).
platform::PlatformResult<std::filesystem::path> deadline_anchor_path_in(const std::filesystem::path& home,
                                                                        std::string_view session_id);
// The same in this process's data home.
platform::PlatformResult<std::filesystem::path> deadline_anchor_path(std::string_view session_id);

// The anchor stored in `path`, or nullopt when the file is missing,
// unreadable or not exactly one DeadlineAnchor (object with both keys, no
// key twice, or the array [anchor, interval]; white space around it only).
std::optional<DeadlineAnchor> read_deadline_anchor(const std::filesystem::path& path);

// Writes the grid now in force for `session_id` and returns it: the stored
// anchor when `reason` is Update and a stored anchor reads, else `now_ms`;
// the interval asked (5000 for 0), never the stored one. The data home is
// created when missing. Returns the error of the path, the folder or the
// write.
platform::PlatformResult<DeadlineAnchor> write_deadline_anchor_in(const std::filesystem::path& home,
                                                                  std::string_view session_id,
                                                                  std::uint64_t interval_ms, BrainStartReason reason,
                                                                  std::uint64_t now_ms);
// The same in this process's data home.
platform::PlatformResult<DeadlineAnchor> write_deadline_anchor(std::string_view session_id, std::uint64_t interval_ms,
                                                               BrainStartReason reason, std::uint64_t now_ms);

}  // namespace kyt::proto
