#pragma once
// The messaging command handlers, as plugged into the handler table.
#include "kyt/cli_args.h"

namespace kyt::cli {

// kyt ready: exit 0 (--once) or never returns; 1 when registration fails.
int cmd_ready(const CliCommand::Ready& args);
// kyt send: 0 when delivered or stored, 1 with one failure line otherwise.
int cmd_send(const CliCommand::Send& args);
// kyt ring: 0 for a reply, a time-out or a handed-over message; 1 otherwise.
int cmd_ring(const CliCommand::Ring& args);
// kyt how-to: 0, 2 for an unknown topic.
int cmd_how_to(const CliCommand::HowTo& args, bool json);
// kyt spool-audit: 0, 1 when the spool cannot be read or the id is invalid.
int cmd_spool_audit(const CliCommand::SpoolAudit& args);
// kyt notif list / notif dismiss / subnet notify: 0, or 1 with one failure line.
int cmd_notif_list(const NotifAction::List& args, bool json);
int cmd_notif_dismiss(const NotifAction::Dismiss& args);
int cmd_subnet_notify(const SubnetAction::Notify& args);

}  // namespace kyt::cli
