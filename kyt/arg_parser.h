#pragma once
// The command-line parser: walks the process arguments against the constant
// command tree and yields the parse result, a help or version request, or a
// usage error.
//
// Grammar, for every command:
// - a long option is `--name VALUE` or `--name=VALUE`; a value taken from the
//   next word may not begin with '-' (a lone "-" is a value);
// - a flag takes no value; a flag or option given twice is an error;
// - numbers are decimal with an optional leading '+', checked against their
//   width; text must be valid UTF-8;
// - options and positionals may be mixed; after "--" every word is a
//   positional; a trailing positional takes every later word unchanged;
// - `--json` (global) is accepted at any depth;
// - `-h` asks for the one-line help, `--help` and the `help` sub-command for
//   the long help; `-V` / `--version` at the root for the version;
// - a command that requires a sub-command, given nothing of its own, asks for
//   its help.
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-cli/arg_matches.h"
#include "kyt-cli/command_def.h"

namespace kyt::cli {

// The commands from the root down to the one a request concerns.
using CommandPath = std::vector<Command>;

struct HelpRequest {
  CommandPath path;
  bool long_form = false;
};

struct VersionRequest {};

struct UsageError {
  std::string message;  // may span several lines
  CommandPath path;     // the command whose usage line goes with it
};

using ParseOutcome = std::variant<ArgMatches, HelpRequest, VersionRequest, UsageError>;

// Parses `args` (without the program name) against `root`.
ParseOutcome parse_command_line(Command root, std::span<const std::string_view> args);

// The long form of an option as written on the command line ("--from").
std::string long_flag_text(Arg arg);

// The value placeholder of an argument ("FROM", "JSON").
std::string value_name_text(Arg arg);

// How an argument is shown in usage and error texts: "--from <FROM>",
// "--once", "<TARGET>", "[TOPIC]", "<NODES>...".
std::string arg_display(Arg arg);

}  // namespace kyt::cli
