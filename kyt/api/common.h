#pragma once
// Small pieces the api handlers share: outcome lines, caller-supplied text
// made safe for a terminal, the process's own id and the empty marker files
// of a perch.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/platform_error.h"
#include "kyt-store/spool.h"

namespace kyt::cli {

// Writes `line` and a line feed to standard error.
void api_line(std::string_view line);

// Caller-supplied text as it may appear in an outcome line: control
// characters removed (an endpoint id that passed the id rule is unchanged).
std::string shown(std::string_view text);

// This process's id.
std::uint32_t own_pid();

// Creates `file` empty or empties it (mode 0600, a symbolic link refused).
platform::PlatformResult<void> write_marker(const std::filesystem::path& file);
// Removes `file`; false when it was not there or could not be removed.
bool remove_marker(const std::filesystem::path& file);

// Writes `text` to standard output and flushes it; false when the reader
// went away or the write failed.
bool write_stdout(std::string_view text);

// NotFound "info.json absent or unreadable": a perch without a readable
// record.
store::StoreError info_unreadable();

// Prints rows claimed from the spool of `perch` as msg events on standard
// output, one line each, marking each taken (leg hook-poll) once written;
// the rows not written go back to pending.
void print_claimed_events(const std::filesystem::path& perch, const std::vector<store::TakenRow>& rows);

}  // namespace kyt::cli
