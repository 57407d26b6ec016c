/*
 * Runs an id or address through its kyt-proto check and, on failure, prints the reason and returns
 * false, leaving the exit to the caller.
 */
#include "kyt-cli/endpoint_id_check.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-proto/addr.h"
#include "kyt-proto/endpoint_id.h"

namespace kyt::cli {

bool id_usable_as_path(std::string_view id) {
  auto valid = proto::validate_endpoint_id(id);
  if (valid) return true;
  print_err(fmt::format("ERROR: invalid id: {}\n", valid.error().message()));
  return false;
}

bool address_usable(std::string_view target) {
  auto addr = proto::QualifiedId::parse(target);
  if (addr) return true;
  // The target failed to parse, so it is made terminal-safe before being echoed.
  print_err(fmt::format("INVALID_ID:{}: {}\n", proto::terminal_safe_line(target), addr.error().message()));
  return false;
}

}  // namespace kyt::cli
