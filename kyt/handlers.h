#pragma once
// The table from each parsed command or action record to the function that
// carries it out. A command whose entry is null is answered with one line
// saying that it is not available in this build, and exit code 1.
//
// Adding a handler: write it with the signature of its entry (in its own
// file), then point the entry at it in handler_table.cpp.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt/cli_args.h"

namespace kyt::cli {

struct CommandHandlers {
  // Every entry returns the process exit code unless noted otherwise; `json`
  // is the global --json flag.

  int (*send)(const CliCommand::Send&) = nullptr;
  int (*ring)(const CliCommand::Ring&) = nullptr;
  int (*ready)(const CliCommand::Ready&) = nullptr;
  int (*how_to)(const CliCommand::HowTo&, bool json) = nullptr;
  int (*spool_audit)(const CliCommand::SpoolAudit&) = nullptr;
  // Attaches the console to the endpoint's broker-held session. `intent` is
  // "viewer", "control" or "take"; with `skip_offline_check` false an
  // endpoint recorded offline is reported instead of attached. Returns an
  // error text on failure (printed as "RC_FAIL:{id}: {error}", exit 1).
  std::expected<void, std::string> (*rc_attach)(const std::string& id, std::string_view intent,
                                                bool skip_offline_check) = nullptr;
  // The full-screen endpoint picker, optionally with an adapter or an
  // endpoint id preselected.
  int (*picker)(const OptText& adapter, const OptText& id) = nullptr;

  // subnet. `hints` is on for the bare `kyt subnet` (the view ends with its
  // hint lines) and off for `subnet status`.
  int (*subnet_status)(const SubnetAction::Status&, bool hints, bool json) = nullptr;
  int (*subnet_create)(const SubnetAction::Create&) = nullptr;
  int (*subnet_show_code)(const SubnetAction::ShowCode&, bool json) = nullptr;
  int (*subnet_join)(const SubnetAction::Join&) = nullptr;
  int (*subnet_leave)(const SubnetAction::Leave&) = nullptr;
  int (*subnet_prune)(const SubnetAction::Prune&) = nullptr;
  int (*subnet_revoke)(const SubnetAction::Revoke&) = nullptr;
  // `detach` (detached true) and `attach` (detached false).
  int (*subnet_serve)(const std::string& name, bool detached, bool save) = nullptr;
  int (*subnet_notify)(const SubnetAction::Notify&) = nullptr;

  // endpoint. `endpoint_list` also runs `whoami` and the bare `endpoint`,
  // with no filter and every switch off.
  int (*endpoint_list)(const EndpointAction::List&, bool json) = nullptr;
  // Resolves the run target (both --adapter and --id: run; --id alone: run
  // with the adapter recorded for that endpoint, else the picker with the id
  // preselected; otherwise the picker) and runs it.
  int (*endpoint_run)(const EndpointAction::Run&) = nullptr;
  int (*endpoint_fork)(const EndpointAction::Fork&) = nullptr;
  // The suspend edge, outcome label "SUSPENDED", local fallback allowed.
  int (*endpoint_suspend)(const EndpointAction::Suspend&) = nullptr;
  // The wake edge, outcome label "WOKE", local fallback allowed.
  int (*endpoint_wake)(const EndpointAction::Wake&) = nullptr;
  int (*endpoint_shutdown)(const EndpointAction::Shutdown&) = nullptr;
  int (*endpoint_stop)(const EndpointAction::Stop&) = nullptr;
  int (*endpoint_rename)(const EndpointAction::Rename&) = nullptr;
  int (*endpoint_purge)(const EndpointAction::Purge&) = nullptr;
  int (*endpoint_digest)(const EndpointAction::Digest&, bool json) = nullptr;
  int (*endpoint_access)(const AccessAction&, bool json) = nullptr;
  // An absent action is the bare `description` (the caller's own blurb).
  int (*endpoint_description)(const std::optional<DescriptionAction>&, bool json) = nullptr;
  int (*endpoint_role)(const EndpointAction::Role&, bool json) = nullptr;

  int (*grant)(const GrantAction&, bool json) = nullptr;
  int (*adapter)(const AdapterAction&, bool json) = nullptr;
  int (*shell)(const ShellAction&, bool json) = nullptr;

  int (*notif_list)(const NotifAction::List&, bool json) = nullptr;
  int (*notif_dismiss)(const NotifAction::Dismiss&) = nullptr;

  int (*update_apply)(const UpdateAction::Apply&) = nullptr;
  int (*update_fetch)(const UpdateAction::Fetch&) = nullptr;

  // Also runs the bare `kyt daemon`.
  int (*daemon_status)(bool json) = nullptr;
  int (*daemon_run)(const DaemonAction::Run&) = nullptr;
  int (*daemon_start)() = nullptr;
  int (*daemon_stop)(const DaemonAction::Stop&) = nullptr;
  int (*daemon_brain)(const DaemonAction::Brain&) = nullptr;

  // The whole `api` group (it does not receive the global json flag).
  int (*api)(const ApiArgs&) = nullptr;
};

// The handlers of this build.
const CommandHandlers& default_handlers();

}  // namespace kyt::cli
