/*
 * Turns the matches of a parsed command line into the typed record that handlers receive. The root
 * level gives the global flag and the command word, and the word's own matches go to a chain of
 * comparisons that builds the command. Plain commands read their fields through a FieldReader,
 * while the others hand over to their action type. An error from any of them is passed up
 * unchanged.
 */
#include "kyt/cli_args.h"

namespace kyt::cli {

namespace {

using CommandV = decltype(CliCommand::command);

template <class Record>
std::expected<CommandV, CliError> done(const FieldReader& r, Record&& record) {
  // The reader is asked for its error once, after all fields were read, so a record built from a
  // bad value is discarded here.
  if (r.error()) return std::unexpected(*r.error());
  return CommandV(std::forward<Record>(record));
}

template <class Action>
std::expected<CommandV, CliError> wrap(std::expected<Action, CliError> action) {
  if (!action) return std::unexpected(action.error());
  return CommandV(std::move(*action));
}

// An optional action: built only when the chosen sub-command is one the
// action knows; otherwise the command carries none.
template <class Action, class Holder>
std::expected<CommandV, CliError> optional_action(ArgMatches& m) {
  Holder holder;
  // The name is looked up only when there is a sub-command. Without one the holder goes out with
  // an empty action, as for a bare "subnet".
  if (m.has_subcommand() && Action::has_subcommand(m.subcommand_name())) {
    auto action = Action::from_arg_matches(m);
    if (!action) return std::unexpected(action.error());
    holder.action = std::move(*action);
  }
  return CommandV(std::move(holder));
}

std::expected<CommandV, CliError> command_from(std::string_view word, ArgMatches& m) {
  FieldReader r(m);
  if (word == "send") {
    // The values fill the struct by position. Several neighbours are plain bools, so a swapped
    // pair would still compile; keep the order of the declaration.
    CliCommand::Send a{r.text("target"),        r.opt_text("from"),         r.flag("idle_only"),
                       r.flag("active_only"),   r.flag("ephemeral"),        r.flag("prefer_native"),
                       r.flag("force_native"),  r.opt_text("json_payload"), r.flag("user_msg")};
    return done(r, std::move(a));
  }
  if (word == "ring") {
    CliCommand::Ring a{r.text("target"), r.opt_text("from"), r.u64("timeout")};
    return done(r, std::move(a));
  }
  if (word == "ready") {
    CliCommand::Ready a{r.text("id"), r.flag("once"), r.opt_text("subnet")};
    return done(r, std::move(a));
  }
  if (word == "whoami") return CommandV(CliCommand::Whoami{});
  if (word == "subnet") return optional_action<SubnetAction, CliCommand::Subnet>(m);
  if (word == "how-to") {
    CliCommand::HowTo a{r.opt_text("topic")};
    return done(r, std::move(a));
  }
  if (word == "endpoint") return optional_action<EndpointAction, CliCommand::Endpoint>(m);
  if (word == "rc") {
    CliCommand::Rc a{r.text("id"), r.flag("view"), r.flag("take")};
    return done(r, std::move(a));
  }
  // These action types are themselves alternatives of the command variant, so they need no holder
  // and cannot be absent.
  if (word == "grant") return wrap(GrantAction::from_arg_matches(m));
  if (word == "adapter") return wrap(AdapterAction::from_arg_matches(m));
  if (word == "shell") return wrap(ShellAction::from_arg_matches(m));
  if (word == "notif") return wrap(NotifAction::from_arg_matches(m));
  if (word == "update") return wrap(UpdateAction::from_arg_matches(m));
  if (word == "api") return wrap(ApiArgs::from_arg_matches(m));
  if (word == "daemon") return optional_action<DaemonAction, CliCommand::Daemon>(m);
  if (word == "kyt") return CommandV(CliCommand::Kyt{});
  if (word == "spool-audit") {
    // Reads the command's own "json" flag, which is separate from the global one in Cli.
    CliCommand::SpoolAudit a{r.text("id"), r.flag("json")};
    return done(r, std::move(a));
  }
  return std::unexpected(invalid_subcommand_error(word));
}

}  // namespace

std::expected<Cli, CliError> Cli::from_arg_matches(ArgMatches& m) {
  Cli cli;
  cli.json = m.take_flag("json");
  auto [word, sub] = m.take_subcommand();
  // No command word is a successful parse: the command stays absent and the flag is kept.
  if (!sub) return cli;
  auto command = command_from(word, *sub);
  if (!command) return std::unexpected(command.error());
  cli.command = CliCommand{std::move(*command)};
  return cli;
}

}  // namespace kyt::cli
