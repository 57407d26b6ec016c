/*
 * Compares whole list entries in turn: with "copy,swap" the step "swap" matches on the second
 * pass, while "sw" matches nothing. Spaces around a comma count as part of a name.
 */
#include "kyt-platform/step_pause.h"

#include <signal.h>

#include <cstdlib>

namespace kyt::platform {

void pause_at_step(std::string_view step) {
  const char* wanted = std::getenv("KYT_PAUSE_AT");
  if (wanted == nullptr) return;
  for (std::string_view rest = wanted; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == step) {
      (void)::raise(SIGSTOP);
      return;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

}  // namespace kyt::platform
