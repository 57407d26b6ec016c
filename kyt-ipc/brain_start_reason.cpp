/*
 * Maps start reasons to words and back; both directions must agree, since one process writes the
 * word and another parses it.
 */
#include "kyt-ipc/brain_start_reason.h"

namespace kyt::daemon {

std::string_view start_reason_text(BrainStartReason reason) {
  switch (reason) {
    case BrainStartReason::Crash:
      return "crash";
    case BrainStartReason::Update:
      return "update";
    // Cold shares the final return with any value outside the enum.
    case BrainStartReason::Cold:
      break;
  }
  return "cold";
}

BrainStartReason parse_start_reason(std::string_view text) {
  if (text == "crash") return BrainStartReason::Crash;
  if (text == "update") return BrainStartReason::Update;
  return BrainStartReason::Cold;
}

}  // namespace kyt::daemon
