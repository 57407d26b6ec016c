#include "kyt/dispatch.h"

#include <unistd.h>

#include <optional>
#include <variant>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-platform/de_elevation.h"
#include "kyt-platform/environment_folders.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-platform/sudo_data_home_note.h"
#include "kyt/command_help.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

void print_help(const CommandPath& path, bool long_form) {
  print_out(render_help_markdown(command_help_text(path, long_form), stdout_color_enabled()));
}

int run_line(std::span<const std::string_view> args, const CommandHandlers* handlers) {
  ParseOutcome outcome = parse_command_line(cli_root(), args);
  if (auto* help = std::get_if<HelpRequest>(&outcome)) {
    print_help(help->path, help->long_form);
    return 0;
  }
  if (std::holds_alternative<VersionRequest>(outcome)) {
    print_out(std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n");
    return 0;
  }
  if (auto* error = std::get_if<UsageError>(&outcome)) {
    print_err(usage_error_text(*error));
    return 2;
  }
  // The folders the environment names are checked before anything is made
  // in them: a relative XDG_DATA_HOME, a path past the platform's limits,
  // root's runtime folder in another user's place.
  if (auto refusal = platform::environment_folder_refusal(platform::process_env(), ::geteuid())) {
    print_err(refusal->line + "\n");
    return refusal->exit_code;
  }
  // Root that sudo names no user for, in another user's data home, would leave
  // root's files there: refused before anything is made.
  if (auto refusal = platform::foreign_data_home_refusal(platform::process_env(), ::geteuid())) {
    print_err(*refusal + "\n");
    return 2;
  }
  // Through sudo the command is the invoking user's: a data home they could
  // neither make nor write is refused in one line, before anything is made.
  if (platform::elevated_through_sudo()) {
    if (auto refusal = platform::invoker_data_home_refusal(platform::process_env())) {
      print_err(*refusal + "\n");
      return 2;
    }
  }
  // A data home that cannot be entered would read as empty: every listing
  // would say there is nothing.
  if (auto refusal = platform::unreadable_data_home_refusal(platform::process_env(), ::geteuid())) {
    print_err(*refusal + "\n");
    return 1;
  }
  // sudo drops KYT_HOME unless told to keep it: a command that would make a
  // data home the person may not expect says so first.
  if (auto note = platform::sudo_data_home_note(platform::process_env(), platform::elevated_through_sudo())) {
    print_err(*note + "\n");
  }
  ArgMatches& root = std::get<ArgMatches>(outcome);
  const bool json = root.take_flag("json");
  Runner runner = find_runner(root);
  Command command = runner.path.back();
  return command.run()(Invocation(*runner.matches, std::move(runner.path), json, handlers));
}

}  // namespace

int Invocation::not_available() const {
  std::string name(kProgramName);
  for (std::size_t i = 1; i < path_.size(); ++i) name += " " + std::string(path_[i].name());
  print_err("NOT_AVAILABLE: " + name + " is not available in this build\n");
  return 1;
}

int Invocation::usage_error(const CliError& error) const {
  print_err("error: " + error.message + "\n");
  return 2;
}

Runner find_runner(ArgMatches& root) {
  Runner runner{&root, {root.command()}};
  CommandPath path = runner.path;
  for (ArgMatches* level = &root; level->has_subcommand();) {
    level = level->subcommand();
    path.push_back(level->command());
    if (level->command().run() != nullptr) runner = Runner{level, path};
  }
  return runner;
}

// The bare `kyt`: the endpoint picker on a terminal, else the root help.
int run_root(const Invocation& in) {
  auto picker = in.handler<EndpointPicker>(kEndpointPicker);
  if (picker != nullptr && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    return picker(std::nullopt, std::nullopt);
  }
  print_help(CommandPath{cli_root()}, false);
  print_out("\n");
  return 0;
}

int run_cli(std::span<const std::string_view> args) { return run_line(args, nullptr); }

int run_cli(std::span<const std::string_view> args, const CommandHandlers& handlers) {
  return run_line(args, &handlers);
}

}  // namespace kyt::cli
