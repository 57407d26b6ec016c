/*
 * Locates, reads and judges the pump's heartbeat file. Reading goes through the strict parser, and
 * the stall check compares the heartbeat's age with a window derived from the registry period.
 */
#include "kyt-ipc/pump_heartbeat.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "kyt-codec/utf8.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/record_file.h"

namespace kyt::daemon {

std::filesystem::path pump_heartbeat_path() {
  auto home = platform::data_home();
  return (home ? *home : std::filesystem::path()) / "identity" / "pump-heartbeat.json";
}

std::uint64_t pump_stall_window_ms(std::uint64_t registry_period_ms) {
  // The longest gap is 5 s + 12 s = 17000 ms. A period of 10000 is therefore raised to 17000 and
  // gives a window of 51000, while 60000 gives 180000.
  constexpr auto kLongestGap =
      std::chrono::duration_cast<std::chrono::milliseconds>(kPumpHeartbeatEvery + kPumpPresenceWait);
  const std::uint64_t tick = std::max(registry_period_ms, static_cast<std::uint64_t>(kLongestGap.count()));
  // Tripling saturates at the maximum; a wrapped product would make a huge period yield a tiny
  // window.
  return tick > UINT64_MAX / 3 ? UINT64_MAX : tick * 3;
}

bool pump_stalled(std::uint64_t heartbeat_ms, std::uint64_t now_ms, std::uint64_t registry_period_ms) {
  // The comparison is strict: with a 51000 ms window, an age of exactly 51000 is not yet stalled.
  return pump_heartbeat_age_ms(heartbeat_ms, now_ms) > pump_stall_window_ms(registry_period_ms);
}

std::optional<std::uint64_t> parse_pump_heartbeat(std::string_view text) {
  if (!proto::utf8_valid(text)) return std::nullopt;
  text = proto::trim_white_space(text);
  // from_chars would accept "05" as 5, so leading zeros are rejected by hand; the size check lets
  // a lone "0" through.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checking the end pointer rejects trailing text: "5.0" stops at the dot.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_pump_heartbeat() {
  auto home = platform::data_home();
  if (!home) return std::nullopt;
  auto text = platform::read_record(*home / "identity" / "pump-heartbeat.json");
  if (!text) return std::nullopt;
  return parse_pump_heartbeat(*text);
}

}  // namespace kyt::daemon
