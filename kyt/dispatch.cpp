#include "kyt/dispatch.h"

#include <string>
#include <unistd.h>
#include <variant>

#include "kyt/arg_parser.h"
#include "kyt/cli_output.h"
#include "kyt/command_help.h"
#include "kyt/command_tree.h"
#include "kyt/helpfmt.h"

namespace kyt::cli {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

int not_available(std::string_view command) {
  print_err("NOT_AVAILABLE: " + std::string(command) + " is not available in this build\n");
  return 1;
}

// Calls `handler` with `args`, or reports `command` as not available when
// this build has no handler for it.
template <class Handler, class... Args>
int call(Handler* handler, std::string_view command, Args&&... args) {
  if (handler == nullptr) return not_available(command);
  return handler(std::forward<Args>(args)...);
}

void print_help(const CommandPath& path, bool long_form) {
  print_out(render_help_markdown(command_help_text(path, long_form), stdout_color_enabled()));
}

int no_command(const CommandHandlers& h) {
  if (h.picker != nullptr && ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    return h.picker(std::nullopt, std::nullopt);
  }
  print_help(CommandPath{&cli_root()}, false);
  print_out("\n");
  return 0;
}

int rc(const CliCommand::Rc& a, const CommandHandlers& h) {
  if (h.rc_attach == nullptr) return not_available("kyt rc");
  std::string_view intent = a.view ? "viewer" : a.take ? "take" : "control";
  auto attached = h.rc_attach(a.id, intent, false);
  if (!attached) {
    print_err("RC_FAIL:" + a.id + ": " + attached.error() + "\n");
    return 1;
  }
  return 0;
}

int subnet(const CliCommand::Subnet& s, bool json, const CommandHandlers& h) {
  if (!s.action) return call(h.subnet_status, "kyt subnet", SubnetAction::Status{}, true, json);
  return std::visit(
      Overloaded{
          [&](const SubnetAction::Status& a) { return call(h.subnet_status, "kyt subnet status", a, false, json); },
          [&](const SubnetAction::Create& a) { return call(h.subnet_create, "kyt subnet create", a); },
          [&](const SubnetAction::ShowCode& a) { return call(h.subnet_show_code, "kyt subnet show-code", a, json); },
          [&](const SubnetAction::Join& a) { return call(h.subnet_join, "kyt subnet join", a); },
          [&](const SubnetAction::Leave& a) { return call(h.subnet_leave, "kyt subnet leave", a); },
          [&](const SubnetAction::Prune& a) { return call(h.subnet_prune, "kyt subnet prune", a); },
          [&](const SubnetAction::Revoke& a) { return call(h.subnet_revoke, "kyt subnet revoke", a); },
          [&](const SubnetAction::Detach& a) {
            return call(h.subnet_serve, "kyt subnet detach", a.name, true, a.save);
          },
          [&](const SubnetAction::Attach& a) {
            return call(h.subnet_serve, "kyt subnet attach", a.name, false, a.save);
          },
          [&](const SubnetAction::Notify& a) { return call(h.subnet_notify, "kyt subnet notify", a); },
      },
      s.action->action);
}

int endpoint(const CliCommand::Endpoint& e, bool json, const CommandHandlers& h) {
  if (!e.action) return call(h.endpoint_list, "kyt endpoint", EndpointAction::List{}, json);
  return std::visit(
      Overloaded{
          [&](const EndpointAction::List& a) { return call(h.endpoint_list, "kyt endpoint list", a, json); },
          [&](const EndpointAction::Run& a) { return call(h.endpoint_run, "kyt endpoint run", a); },
          [&](const EndpointAction::Fork& a) { return call(h.endpoint_fork, "kyt endpoint fork", a); },
          [&](const EndpointAction::Suspend& a) { return call(h.endpoint_suspend, "kyt endpoint suspend", a); },
          [&](const EndpointAction::Wake& a) { return call(h.endpoint_wake, "kyt endpoint wake", a); },
          [&](const EndpointAction::Shutdown& a) { return call(h.endpoint_shutdown, "kyt endpoint shutdown", a); },
          [&](const EndpointAction::Stop& a) { return call(h.endpoint_stop, "kyt endpoint stop", a); },
          [&](const EndpointAction::Rename& a) { return call(h.endpoint_rename, "kyt endpoint rename", a); },
          [&](const EndpointAction::Purge& a) { return call(h.endpoint_purge, "kyt endpoint purge", a); },
          [&](const EndpointAction::Digest& a) { return call(h.endpoint_digest, "kyt endpoint digest", a, json); },
          [&](const EndpointAction::Access& a) {
            return call(h.endpoint_access, "kyt endpoint access", a.action, json);
          },
          [&](const EndpointAction::Description& a) {
            return call(h.endpoint_description, "kyt endpoint description", a.action, json);
          },
          [&](const EndpointAction::Role& a) { return call(h.endpoint_role, "kyt endpoint role", a, json); },
      },
      e.action->action);
}

int notif(const NotifAction& n, bool json, const CommandHandlers& h) {
  return std::visit(Overloaded{
                        [&](const NotifAction::List& a) { return call(h.notif_list, "kyt notif list", a, json); },
                        [&](const NotifAction::Dismiss& a) { return call(h.notif_dismiss, "kyt notif dismiss", a); },
                    },
                    n.action);
}

int update(const UpdateAction& u, const CommandHandlers& h) {
  return std::visit(Overloaded{
                        [&](const UpdateAction::Apply& a) { return call(h.update_apply, "kyt update apply", a); },
                        [&](const UpdateAction::Fetch& a) { return call(h.update_fetch, "kyt update fetch", a); },
                    },
                    u.action);
}

int daemon(const CliCommand::Daemon& d, bool json, const CommandHandlers& h) {
  if (!d.action) return call(h.daemon_status, "kyt daemon", json);
  return std::visit(Overloaded{
                        [&](const DaemonAction::Run& a) { return call(h.daemon_run, "kyt daemon run", a); },
                        [&](const DaemonAction::Start&) { return call(h.daemon_start, "kyt daemon start"); },
                        [&](const DaemonAction::Stop& a) { return call(h.daemon_stop, "kyt daemon stop", a); },
                        [&](const DaemonAction::Status&) { return call(h.daemon_status, "kyt daemon status", json); },
                        [&](const DaemonAction::Brain& a) { return call(h.daemon_brain, "kyt daemon brain", a); },
                    },
                    d.action->action);
}

}  // namespace

int dispatch_cli(const Cli& cli, const CommandHandlers& h) {
  if (!cli.command) return no_command(h);
  const bool json = cli.json;
  return std::visit(
      Overloaded{
          [&](const CliCommand::Send& a) { return call(h.send, "kyt send", a); },
          [&](const CliCommand::Ring& a) { return call(h.ring, "kyt ring", a); },
          [&](const CliCommand::Ready& a) { return call(h.ready, "kyt ready", a); },
          [&](const CliCommand::Whoami&) { return call(h.endpoint_list, "kyt whoami", EndpointAction::List{}, json); },
          [&](const CliCommand::Subnet& a) { return subnet(a, json, h); },
          [&](const CliCommand::HowTo& a) { return call(h.how_to, "kyt how-to", a, json); },
          [&](const CliCommand::Endpoint& a) { return endpoint(a, json, h); },
          [&](const CliCommand::Rc& a) { return rc(a, h); },
          [&](const GrantAction& a) { return call(h.grant, "kyt grant", a, json); },
          [&](const AdapterAction& a) { return call(h.adapter, "kyt adapter", a, json); },
          [&](const ShellAction& a) { return call(h.shell, "kyt shell", a, json); },
          [&](const NotifAction& a) { return notif(a, json, h); },
          [&](const UpdateAction& a) { return update(a, h); },
          [&](const ApiArgs& a) { return call(h.api, "kyt api", a); },
          [&](const CliCommand::Daemon& a) { return daemon(a, json, h); },
          [&](const CliCommand::Kyt&) {
            print_out("Kytheral\n");
            return 0;
          },
          [&](const CliCommand::SpoolAudit& a) { return call(h.spool_audit, "kyt spool-audit", a); },
      },
      cli.command->command);
}

int run_cli(std::span<const std::string_view> args, const CommandHandlers& h) {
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
  auto cli = Cli::from_arg_matches(std::get<ArgMatches>(outcome));
  if (!cli) {
    print_err("error: " + cli.error().message + "\n");
    return 2;
  }
  return dispatch_cli(*cli, h);
}

}  // namespace kyt::cli
