#pragma once
// The command line's main routine: parse, answer help, version and usage
// errors, then run exactly one handler.
#include <span>
#include <string_view>

#include "kyt/cli_args.h"
#include "kyt/handlers.h"

namespace kyt::cli {

// Parses `args` (without the program name) and runs one handler of
// `handlers`. Returns the exit code: the handler's, 0 for help and version
// (printed on standard output), 2 for a usage error (reported on standard
// error), 1 for a command whose handler this build does not have.
int run_cli(std::span<const std::string_view> args, const CommandHandlers& handlers);

// Runs the handler of an already parsed command line.
int dispatch_cli(const Cli& cli, const CommandHandlers& handlers);

}  // namespace kyt::cli
