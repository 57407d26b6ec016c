#pragma once
// The sessions the broker hosts now, in <data home>/hosted-now: one
// "<pid> <start ticks> <endpoint id>" a line, rewritten by the broker each
// time a session begins or ends. A command that cannot reach the broker (its
// sockets gone) still learns from it what a stop would end; a line whose
// process no longer runs with that start time (the daemon killed outright)
// counts for nothing.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kyt-store/store_error.h"

namespace kyt::store {

struct HostedNow {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;  // platform::process_start_ticks
  std::string endpoint;
  bool operator==(const HostedNow&) const = default;
};

// <data home>/hosted-now.
std::filesystem::path hosted_now_path();

// Writes `rows` (those without an endpoint, or with a line break in it,
// left out) to `file`, replacing it.
StoreResult<void> note_hosted_now(const std::filesystem::path& file, const std::vector<HostedNow>& rows);

// The endpoints of the rows of `file` whose process still runs with its
// recorded start time, in file order; none when there is no file. Lines
// that do not read are passed over.
std::vector<std::string> live_hosted_now(const std::filesystem::path& file);

// The endpoints of every row of `file` that reads, whether its process
// runs or not, in file order: what the broker hosted when its daemon last
// wrote the record (after a `kill -9`, the sessions cut short with it).
std::vector<std::string> recorded_hosted_now(const std::filesystem::path& file);

// The rows of `file` whose process still runs with its recorded start time,
// in file order (as live_hosted_now).
std::vector<HostedNow> live_hosted_rows(const std::filesystem::path& file);

}  // namespace kyt::store
