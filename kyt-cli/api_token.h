#pragma once
// The api token of a bound perch: "api.token" in the perch folder holds the
// secret that the harness hooks present (--token or KYT_API_TOKEN) to act
// for that perch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kyt-store/perch_record.h"

namespace kyt::cli {

// The stored token: the whole of <perch>/api.token trimmed of white space;
// nullopt when the file is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_api_token(const std::filesystem::path& perch);

// Records in `record` (the perch's info.json, written by the caller under
// the perch lock) that this process takes the perch for a session now (a
// bind or a dead-owner re-pin): its id, start and the boot clock.
void mark_session_taken(store::InfoJson& record);

// True when the take recorded in `record` (mark_session_taken) may have
// come after this process started, so the two calls overlapped. The start
// is known precisely from when the program began, and to a clock tick from
// when the process was created (a process may wait long between the two):
// a take within the tick of the creation counts as after it. A take of
// another boot, or none recorded, came before.
bool session_taken_since_this_process_started(const store::InfoJson& record);

// A fresh token: 32 bytes from the operating system's random source as 64
// lower-case hexadecimal digits.
std::string mint_api_token();

// Appends two lower-case hexadecimal digits per byte of `bytes` to `out`.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// True when `presented` equals a non-empty `stored` byte for byte; the time
// taken does not depend on where they differ.
bool api_token_matches(std::string_view presented, std::string_view stored);

}  // namespace kyt::cli
