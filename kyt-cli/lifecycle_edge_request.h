#pragma once
// Asking for one edge of an endpoint's resting state machine (suspend or
// wake) from the command line: here when the endpoint is hosted here, else
// on the node the registry snapshots place it on. Every line goes to
// standard error.
#include <string_view>

#include "kyt-proto/lifecycle_edge.h"

namespace kyt::cli {

// The edge `event` (Suspend or Wake) for `target`, headed by `label`
// ("SUSPENDED", "WOKE", "SHUTDOWN"). An address naming this machine is its
// endpoint (own_endpoint_of); another address goes to the node it names,
// and one that does not parse is an invalid id (exit 2). An id is validated
// (exit 2 when it is not an endpoint id), tried here and, with
// `remote_fallback`, looked up in the registry snapshots when it is not
// hosted here. Returns the exit code.
int request_lifecycle_edge(std::string_view target, proto::RestEvent event, std::string_view label,
                           bool remote_fallback);

// Sends `verb` ("suspend" or "wake") to the node that holds `address` and
// prints the outcome; 0 for an edge or no edge, else 1.
int request_remote_lifecycle_edge(std::string_view address, std::string_view verb, std::string_view label);

// "  note: the daemon could not resume this endpoint — {host_error}" when
// the endpoint's info.json records a hosting failure; else nothing.
void print_resume_note(std::string_view id);

// The picker's "Wake now": the wake edge for <id>@<node>, label "WOKE".
int wake_remote_endpoint(std::string_view id, std::string_view node);

}  // namespace kyt::cli
