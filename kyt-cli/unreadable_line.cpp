/*
 * Reports a failed read for its caller: an empty optional stays silent, while a held reason, even
 * empty text, is printed.
 */
#include "kyt-cli/unreadable_line.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"

namespace kyt::cli {

bool said_unreadable(std::string_view label, const std::optional<std::string>& closed) {
  if (!closed) return false;
  print_err(fmt::format("{}: {}\n", label, *closed));
  return true;
}

}  // namespace kyt::cli
