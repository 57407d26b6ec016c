/*
 * Supplies the wait for another home's trial, which the environment can override, and the text
 * that shows a wait.
 */
#include "kyt/self_update/trial_bound.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "kyt-store/decimal_text.h"

namespace kyt::cli {

std::chrono::milliseconds other_home_trial_wait() {
  const char* raw = std::getenv("KYT_OTHER_TRIAL_WAIT_MS");
  const auto ms = raw != nullptr ? store::parse_u64_decimal(raw) : std::nullopt;
  // Unset, unparsable and 0 all give the default; more than a day is cut to 86'400'000 ms.
  if (!ms || *ms == 0) return kOtherHomeTrialWait;
  const std::uint64_t day = 86'400'000;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*ms, day)));
}

std::string wait_text(std::chrono::milliseconds wait) {
  // 90000 ms reads "90 s", 1500 ms reads "1500 ms".
  if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
  return fmt::format("{} ms", wait.count());
}

}  // namespace kyt::cli
