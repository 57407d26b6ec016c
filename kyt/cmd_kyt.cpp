// kyt kyt: the product's name (hidden).
#include "kyt-cli/cli_output.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

int run_kyt(const Invocation&) {
  print_out("Kytheral\n");
  return 0;
}

}  // namespace

extern constexpr CommandDef kKytCommand{
    .name = "kyt",
    .hidden = true,
    .run = run_kyt,
};

}  // namespace kyt::cli
