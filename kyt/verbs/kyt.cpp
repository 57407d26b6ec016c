// kyt kyt: the product's name (hidden).
#include "kyt-cli/cli_output.h"
#include "kyt/command_table.h"

namespace kyt::cli {

int run_kyt(const Invocation&) {
  print_out("Kytheral\n");
  return 0;
}

}  // namespace kyt::cli
