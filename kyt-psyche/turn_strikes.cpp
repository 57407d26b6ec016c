/*
 * Counts failed psyche turns in a counter the caller owns. When the count reaches the budget from
 * the environment, the reason goes into the perch's info and counting starts over. A success
 * clears count and record; a turn that did not run changes neither.
 */
#include "kyt-psyche/turn_strikes.h"

#include <fmt/format.h>

#include <cstdlib>

#include "kyt-codec/utf8.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace kyt::psyche {

std::uint32_t parse_strike_budget(std::optional<std::string_view> value) {
  if (!value || !proto::utf8_valid(*value)) return kDefaultStrikeBudget;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultStrikeBudget;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultStrikeBudget;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n fits 32 bits before every multiplication and the 64-bit value
    // cannot wrap.
    if (n > 0xFFFFFFFFull) return kDefaultStrikeBudget;
  }
  return n == 0 ? kDefaultStrikeBudget : static_cast<std::uint32_t>(n);
}

void clear_psyche_host_error(std::string_view endpoint_id) {
  (void)store::set_info_psyche_host_error(store::perch_dir(endpoint_id), std::nullopt);
}

void record_psyche_turn_failure(const PsycheHost& host, std::uint32_t& strikes, const TurnVerdict& verdict) {
  if (verdict.kind == TurnVerdict::Kind::NotRun) return;
  if (verdict.kind == TurnVerdict::Kind::Succeeded) {
    strikes = 0;
    clear_psyche_host_error(host.endpoint_id);
    return;
  }
  if (strikes < 0xFFFFFFFFu) ++strikes;
  const char* raw = std::getenv(kStrikeBudgetVariable);
  const std::uint32_t budget =
      parse_strike_budget(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  (void)platform::write_stderr(
      fmt::format("PSYCHE_TURN_FAIL:{} (strike {}/{}): {}\n", host.endpoint_id, strikes, budget, verdict.text));
  // The budget is read at each failure and may have dropped below the count: at 2 strikes with a
  // new budget of 1, the next failure is 3/1 and still records.
  if (strikes >= budget) {
    (void)store::set_info_psyche_host_error(
        store::perch_dir(host.endpoint_id),
        fmt::format("psyche per-event turn failed {}x consecutively: {}", strikes, verdict.text));
    strikes = 0;
  }
}

}  // namespace kyt::psyche
