#pragma once
// The help texts of the command tree, before markup rendering: the grouped
// root help and the ordinary layout of every other command.
#include <span>
#include <string>
#include <string_view>

#include "kyt/arg_parser.h"

namespace kyt::cli {

// One row of a command listing.
struct HelpRow {
  std::string_view name;
  std::string_view about;
};

// One line per row: two spaces, the name left-aligned and padded to `width`
// (a longer name is not cut), two spaces, the about, a line feed. Empty for
// no rows. A width above 65535 throws FatalError "Formatting argument out of
// range".
std::string format_command_rows(std::span<const HelpRow> rows, std::size_t width);

// The help of the last command of `path` (root first): the grouped root help
// for the root itself, else the command's about (its long help when
// `long_form` and it has one), usage, arguments, options and sub-commands.
// Hidden commands and arguments are left out.
std::string command_help_text(const CommandPath& path, bool long_form);

// "Usage: kyt … [OPTIONS] …" for the last command of `path`, without a line
// feed.
std::string usage_line(const CommandPath& path);

// The report of a usage error for standard error: "error: …", the usage line
// and a pointer to --help.
std::string usage_error_text(const UsageError& error);

}  // namespace kyt::cli
