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

namespace kyt::cli {

// The stored token: the whole of <perch>/api.token trimmed of white space;
// nullopt when the file is missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_api_token(const std::filesystem::path& perch);

// A fresh token: 32 bytes from the operating system's random source as 64
// lower-case hexadecimal digits.
std::string mint_api_token();

// Appends two lower-case hexadecimal digits per byte of `bytes` to `out`.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// True when `presented` equals a non-empty `stored` byte for byte; the time
// taken does not depend on where they differ.
bool api_token_matches(std::string_view presented, std::string_view stored);

}  // namespace kyt::cli
