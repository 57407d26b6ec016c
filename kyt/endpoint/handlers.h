#pragma once
// The per-endpoint verbs of `kyt endpoint`, as plugged into the handler
// table (each in its own endpoint/<verb>.cpp). Outcome lines go to
// standard error; what a verb shows (the access list, a blurb, a role, a
// digest) goes to standard output.
//
// Every id that becomes a path passes the endpoint id rule first; a refusal
// is "ERROR: invalid id: {reason}" with exit code 2.
#include <optional>
#include <string_view>

#include "kyt/command_table.h"

namespace kyt::cli {

// endpoint access allow|revoke|open|list: 0, or 1 (bad node key, nothing
// to revoke, a store that cannot be changed or read).
int cmd_endpoint_access(const AccessAction& action, bool json);

// endpoint digest <id>: a snapshot (cut at --after) or --follow; 0 or 1.
int cmd_endpoint_digest(const EndpointAction::Digest& args, bool json);

// endpoint rename <old> <new>: 0, 1 on a refusal or failure, 2 for an id
// that is not an endpoint id.
int cmd_endpoint_rename(const EndpointAction::Rename& args);

// endpoint description [set <text> [--id]] [show [<id>]]: 0 or 1.
int cmd_endpoint_description(const std::optional<DescriptionAction>& action, bool json);

// endpoint shutdown [<id>]: the ready marker removed, then the suspend edge
// here; 0 or 1.
int cmd_endpoint_shutdown(const EndpointAction::Shutdown& args);

// endpoint suspend|wake <id>: the edge here, or on the node that holds the
// endpoint; 0 or 1.
int cmd_endpoint_suspend(const EndpointAction::Suspend& args);
int cmd_endpoint_wake(const EndpointAction::Wake& args);

// endpoint stop <id>: 0 stopped, 1 for an id this machine has nothing of or
// an <id>@<node>, 2 for an invalid id.
int cmd_endpoint_stop(const EndpointAction::Stop& args);

// The soft stop of a perch (also the first step of a forced purge): ready
// marker removed, listener row deleted, status "offline", advertise nudge,
// then "STOPPED:{id}" with "(no ready marker; address unregistered)" when
// there was no marker. The id must already be valid. Returns 0.
int stop_perch(std::string_view id);

// endpoint purge <id> [--yes] [--force]: 0 purged, 1 refused or failed, 2
// for the caller's own endpoint or an invalid id.
int cmd_endpoint_purge(const EndpointAction::Purge& args);

// endpoint fork <src> <new> --subnet <name> [--delete-source]: 0 forked, 1
// refused or failed, 2 for an invalid new id.
int cmd_endpoint_fork(const EndpointAction::Fork& args);

// endpoint role [--id <id>] [--overwrite <file>]: 0 or 1.
int cmd_endpoint_role(const EndpointAction::Role& args, bool json);

}  // namespace kyt::cli
