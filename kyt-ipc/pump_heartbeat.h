#pragma once
// The peer pump's heartbeat, identity/pump-heartbeat.json: one JSON unsigned
// integer, the Unix time in milliseconds of the pump's last tick.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kyt::daemon {

// The pump records its heartbeat at the start of a turn, at most once per
// kPumpHeartbeatEvery; a turn whose cycle waits for dials to be answered
// lasts up to kPumpPresenceWait.
inline constexpr std::chrono::seconds kPumpHeartbeatEvery{5};
inline constexpr std::chrono::seconds kPumpPresenceWait{12};

// How old a heartbeat may be while the pump still ticks: three registry
// periods, and never less than three times the longest gap a ticking pump
// leaves between two recordings (the heartbeat interval and a turn's
// presence wait), so that a short period does not report a healthy pump as
// stalled.
std::uint64_t pump_stall_window_ms(std::uint64_t registry_period_ms);

// Whether the pump whose last heartbeat is `heartbeat_ms` counts as stalled
// at `now_ms`: the heartbeat's age (0 when it lies in the future) is over the
// stall window.
bool pump_stalled(std::uint64_t heartbeat_ms, std::uint64_t now_ms, std::uint64_t registry_period_ms);

// The heartbeat's age at `now_ms`; 0 when it lies in the future.
inline std::uint64_t pump_heartbeat_age_ms(std::uint64_t heartbeat_ms, std::uint64_t now_ms) {
  return now_ms > heartbeat_ms ? now_ms - heartbeat_ms : 0;
}

// <data home>/identity/pump-heartbeat.json.
std::filesystem::path pump_heartbeat_path();

// The tick time in `text`: white space around it is allowed, anything but
// one unsigned decimal integer that fits 64 bits (a sign, a fraction, an
// exponent, a leading zero, other text) gives nullopt.
std::optional<std::uint64_t> parse_pump_heartbeat(std::string_view text);

// parse_pump_heartbeat of the file; nullopt when it cannot be read.
std::optional<std::uint64_t> read_pump_heartbeat();

}  // namespace kyt::daemon
