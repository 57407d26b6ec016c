#pragma once
// The peer pump's heartbeat, identity/pump-heartbeat.json: one JSON unsigned
// integer, the Unix time in milliseconds of the pump's last tick.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kyt::daemon {

// <data home>/identity/pump-heartbeat.json.
std::filesystem::path pump_heartbeat_path();

// The tick time in `text`: white space around it is allowed, anything but
// one unsigned decimal integer that fits 64 bits (a sign, a fraction, an
// exponent, a leading zero, other text) gives nullopt.
std::optional<std::uint64_t> parse_pump_heartbeat(std::string_view text);

// parse_pump_heartbeat of the file; nullopt when it cannot be read.
std::optional<std::uint64_t> read_pump_heartbeat();

}  // namespace kyt::daemon
