/*
 * Turns a path through the command table into plain help text, usage lines and error reports. A
 * caller passes the path root first; its last command is the one described, and the commands above
 * it contribute only their names and global options. Both help layouts work in two passes: they
 * first collect the visible rows, then measure the widest left column and print each row padded to
 * it. The usage line is built in one place and shared by help and error output.
 */
#include "kyt/command_help.h"

#include <algorithm>
#include <vector>

#include "kyt-cli/cli_output.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// The "-h, " part is four characters, as long as kNoShort, so every long flag starts in the same
// column.
constexpr std::string_view kHelpFlag = "-h, --help";
constexpr std::string_view kVersionFlag = "-V, --version";
// Options without a short name are indented past the room a short name takes.
constexpr std::string_view kNoShort = "    ";

// Owns its strings, since both columns are assembled at run time; HelpRow only holds views.
struct ArgRow {
  std::string left;
  std::string text;
};

// Joins the help and the bracketed notes with single spaces, with no leading space when the help
// is empty. Help "Wait" with default 30 gives "Wait [default: 30]".
std::string arg_text(Arg arg) {
  std::string text(arg.help());
  auto append = [&text](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (arg.has_default()) append("[default: " + std::string(arg.default_value()) + "]");
  if (!arg.possible_values().empty()) {
    std::string list;
    for (std::string_view v : arg.possible_values()) {
      if (!list.empty()) list += ", ";
      list += v;
    }
    append("[possible values: " + list + "]");
  }
  return text;
}

// `width` must be at least the longest `left` of a row with text: the subtraction below is
// unsigned and would wrap. Callers get it from left_width over the same rows. With width 10, a
// left of 6 is followed by 4 + 2 spaces.
void append_arg_rows(std::string& out, const std::vector<ArgRow>& rows, std::size_t width) {
  for (const ArgRow& row : rows) {
    out += "  ";
    out += row.left;
    if (!row.text.empty()) {
      out.append(width - row.left.size() + 2, ' ');
      out += row.text;
    }
    out += '\n';
  }
}

// The option rows of the last command of `path`: its own visible options in
// definition order, the global options of the commands above it that it does
// not shadow, help, and at the root the version.
std::vector<ArgRow> option_rows(const CommandPath& path) {
  Command cmd = path.back();
  std::vector<ArgRow> rows;
  for (Arg arg : cmd.args()) {
    if (arg.positional() || arg.hidden()) continue;
    rows.push_back({std::string(kNoShort) + arg_display(arg), arg_text(arg)});
  }
  // The decrement sits in the test, so the walk starts at the direct parent and ends at the root;
  // a path of one command skips it.
  for (std::size_t level = path.size() - 1; level-- > 0;) {
    for (Arg arg : path[level].args()) {
      if (!arg.global() || arg.hidden()) continue;
      // Hidden options of the command's own shadow a global one too; positionals never do.
      ArgList own_args = cmd.args();
      bool shadowed = std::any_of(own_args.begin(), own_args.end(), [&arg](Arg own) {
        return !own.positional() && long_flag_text(own) == long_flag_text(arg);
      });
      if (!shadowed) rows.push_back({std::string(kNoShort) + arg_display(arg), arg_text(arg)});
    }
  }
  rows.push_back({std::string(kHelpFlag), "Print help"});
  if (path.size() == 1) rows.push_back({std::string(kVersionFlag), "Print version"});
  return rows;
}

std::vector<ArgRow> positional_rows(Command cmd) {
  std::vector<ArgRow> rows;
  for (Arg arg : cmd.args()) {
    if (arg.positional() && !arg.hidden()) rows.push_back({arg_display(arg), arg_text(arg)});
  }
  return rows;
}

std::size_t left_width(const std::vector<ArgRow>& a, const std::vector<ArgRow>& b) {
  std::size_t width = 0;
  for (const ArgRow& r : a) width = std::max(width, r.left.size());
  for (const ArgRow& r : b) width = std::max(width, r.left.size());
  return width;
}

std::size_t name_width(std::span<const HelpRow> rows) {
  std::size_t width = 0;
  for (const HelpRow& r : rows) width = std::max(width, r.name.size());
  return width;
}

std::string root_help(const CommandPath& path) {
  Command root = path.front();
  std::vector<HelpRow> user;
  std::vector<HelpRow> agent;
  for (Command sub : root.subcommands()) {
    if (sub.hidden()) continue;
    (is_agent_command(sub.name()) ? agent : user).push_back({sub.name(), sub.about()});
  }
  // Added before the sort, so it takes its alphabetical place; in command_help_text it stays last.
  user.push_back({help_subcommand().name(), help_subcommand().about()});
  auto by_name = [](const HelpRow& a, const HelpRow& b) {
    // The about breaks ties between equal names, because std::sort keeps no order among equals.
    return a.name != b.name ? a.name < b.name : a.about < b.about;
  };
  std::sort(user.begin(), user.end(), by_name);
  std::sort(agent.begin(), agent.end(), by_name);
  // One width for both groups keeps their about columns aligned.
  std::size_t width = std::max(name_width(user), name_width(agent));

  std::string out;
  out += root.about();
  out += '\n';
  out += '\n';
  out += usage_line(path);
  out += "\n\n";
  out += "User commands:\n";
  out += format_command_rows(user, width);
  out += '\n';
  out += "Agent commands:\n";
  out += format_command_rows(agent, width);
  out += '\n';
  out += "Options:\n";
  std::vector<ArgRow> options = option_rows(path);
  append_arg_rows(out, options, left_width(options, {}));
  return out;
}

}  // namespace

std::string format_command_rows(std::span<const HelpRow> rows, std::size_t width) {
  if (width > 65535) throw FatalError("Formatting argument out of range");
  std::string out;
  for (const HelpRow& row : rows) {
    out += "  ";
    out += row.name;
    // The test keeps the unsigned subtraction from wrapping when a name is longer than `width`.
    if (row.name.size() < width) out.append(width - row.name.size(), ' ');
    out += "  ";
    out += row.about;
    out += '\n';
  }
  return out;
}

std::string usage_line(const CommandPath& path) {
  std::string out = "Usage: ";
  out += kProgramName;
  // Starts at 1 because kProgramName already stands for the root.
  for (std::size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    out += path[i].name();
  }
  Command cmd = path.back();
  out += " [OPTIONS]";
  // Two passes put required options before positionals, whatever their definition order.
  for (Arg arg : cmd.args()) {
    if (!arg.positional() && arg.required() && !arg.hidden()) out += " " + arg_display(arg);
  }
  for (Arg arg : cmd.args()) {
    if (arg.positional() && !arg.hidden()) out += " " + arg_display(arg);
  }
  if (cmd.sub_mode() == SubMode::Required) out += " <COMMAND>";
  if (cmd.sub_mode() == SubMode::Optional) out += " [COMMAND]";
  return out;
}

std::string command_help_text(const CommandPath& path, bool long_form) {
  // The root has a single layout, so `long_form` has no effect there.
  if (path.size() == 1) return root_help(path);
  Command cmd = path.back();
  std::string out;
  std::string_view about = (long_form && !cmd.long_about().empty()) ? cmd.long_about() : cmd.about();
  if (!about.empty()) {
    out += about;
    out += "\n\n";
  }
  out += usage_line(path);
  out += '\n';

  if (!cmd.subcommands().empty()) {
    std::vector<HelpRow> rows;
    for (Command sub : cmd.subcommands()) {
      if (!sub.hidden()) rows.push_back({sub.name(), sub.about()});
    }
    rows.push_back({help_subcommand().name(), help_subcommand().about()});
    out += "\nCommands:\n";
    out += format_command_rows(rows, name_width(rows));
  }
  std::vector<ArgRow> positionals = positional_rows(cmd);
  std::vector<ArgRow> options = option_rows(path);
  // Measured over both lists, so arguments and options share one text column.
  std::size_t width = left_width(positionals, options);
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_arg_rows(out, positionals, width);
  }
  // Needs no emptiness test: option_rows always adds the help row.
  out += "\nOptions:\n";
  append_arg_rows(out, options, width);
  return out;
}

std::string usage_error_text(const UsageError& error) {
  std::string out = "error: " + error.message + "\n\n";
  // usage_line reads the last element of the path, so an empty path must not reach it.
  if (!error.path.empty()) out += usage_line(error.path) + "\n\n";
  out += "For more information, try '--help'.\n";
  return out;
}

}  // namespace kyt::cli
