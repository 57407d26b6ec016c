/*
 * Words a program's end from its code or signal, the code winning when both are given, and sorts
 * shell statuses into the same phrases.
 */
#include "kyt-platform/exit_words.h"

#include <fmt/format.h>

namespace kyt::platform {

std::string exit_words(std::optional<int> code, std::optional<int> signal) {
  if (code) return fmt::format("exited with code {}", *code);
  if (signal) return fmt::format("was killed by signal {}", *signal);
  return "was ended by a signal";
}

std::string end_words(std::optional<int> code, std::optional<int> signal) {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("killed by signal {}", *signal);
  return "ended by a signal";
}

std::string status_end_words(int status) {
  // Signal numbers run from 1 to 64 on Linux.
  if (status > 128 && status <= 128 + 64) return end_words(std::nullopt, status - 128);
  // 128 itself and values past 192 stay plain codes: 137 becomes signal 9, but 193 is exit code
  // 193.
  return end_words(status);
}

}  // namespace kyt::platform
