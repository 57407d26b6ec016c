#pragma once
// Counting failed psyche turns: every failure is printed with its strike
// count, and a run of failures as long as the budget is recorded in the
// endpoint's info.json (psyche_host_error) for listings to show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-psyche/drop_files.h"
#include "kyt-psyche/psyche_host.h"

namespace kyt::psyche {

struct TurnVerdict {
  enum class Kind { NotRun, Succeeded, Failed };
  Kind kind = Kind::NotRun;
  std::string text;  // Failed
  bool operator==(const TurnVerdict&) const = default;
};

struct PsycheTurnOutcome {
  std::vector<ConsumedDrop> ingested;
  TurnVerdict verdict;
  bool more_done = false;
};

// The variable that sets the budget, and the budget when it is unusable.
inline constexpr const char* kStrikeBudgetVariable = "KYT_PSYCHE_TURN_STRIKE_BUDGET";
inline constexpr std::uint32_t kDefaultStrikeBudget = 3;

// An optional '+' then decimal digits only, read as a non-zero unsigned
// 32-bit number; anything else (absent, empty, signs, blanks, overflow, 0)
// gives the default.
std::uint32_t parse_strike_budget(std::optional<std::string_view> value);

// Removes psyche_host_error from the endpoint's info.json; errors ignored.
void clear_psyche_host_error(std::string_view endpoint_id);

// A success resets the count and clears the recorded error; a failure counts
// a strike, prints "PSYCHE_TURN_FAIL:<id> (strike n/budget): <text>" and,
// once the budget is spent, records the error and starts the count again.
void record_psyche_turn_failure(const PsycheHost& host, std::uint32_t& strikes, const TurnVerdict& verdict);

}  // namespace kyt::psyche
