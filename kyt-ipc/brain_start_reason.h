#pragma once
// Why a brain process was started: the broker's supervisor passes it on the
// brain's command line (`--start-reason cold|crash|update`) and the brain
// reads it back.
#include <cstdint>
#include <string_view>

namespace kyt::daemon {

enum class BrainStartReason : std::uint8_t { Cold = 0, Crash = 1, Update = 2 };

// "cold", "crash" or "update".
std::string_view start_reason_text(BrainStartReason reason);
// Crash for exactly "crash", Update for exactly "update", Cold for any other
// text (other letter cases included).
BrainStartReason parse_start_reason(std::string_view text);

}  // namespace kyt::daemon
