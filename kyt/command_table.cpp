// The flat command table, derived at compile time from the declarative tree
// (command_tree.h): plain arrays in read-only data, and the one array of run
// functions.
#include "kyt/command_table.h"

#include "kyt-cli/command_flatten.h"
#include "kyt/command_tree.h"

namespace kyt::cli {

namespace {

constexpr TableSizes kSizes = command_table_sizes(kTreeRoots);
constexpr FlatCommands<kSizes> kFlat = flatten_commands<kSizes>(kTreeRoots);
constexpr std::array<RunFn, kSizes.commands> kRuns = command_runs<kSizes.commands>(kTreeRoots);

}  // namespace

const CommandTable kCommandTable{kFlat.text.data(), kFlat.commands.data(), kFlat.args.data(), kFlat.words.data(),
                                 kRuns.data()};

}  // namespace kyt::cli
