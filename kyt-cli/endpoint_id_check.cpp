#include "kyt-cli/endpoint_id_check.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-proto/endpoint_id.h"

namespace kyt::cli {

bool id_usable_as_path(std::string_view id) {
  auto valid = proto::validate_endpoint_id(id);
  if (valid) return true;
  print_err(fmt::format("ERROR: invalid id: {}\n", valid.error().message()));
  return false;
}

}  // namespace kyt::cli
