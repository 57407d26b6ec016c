#pragma once
// Which service a peer-opened stream is for, named by its first line.
//
// Only the presence of keys is tested, whatever their values; the chosen
// service then reads the whole stream, first line included, through the
// line reader of its record type and so checks the record fully.
#include <string_view>

#include "kyt-json/json_value.h"

namespace kyt::wire {

enum class StreamRoute {
  Sync,          // SyncRecord "request" with "sync_id"
  Release,       // UpdRecord "query" or "status_query"
  NotifFeed,     // NotifRecord "row"
  WanMessage,    // untagged, "target" and "op_id"
  RegistryFeed,  // untagged, "subnet" with "instance", or "subnet", "node" and "label"
  Attach,        // AttachRecord "request" with "session_id"
  Transfer,      // XferRecord "push" or "fetch"
  Rest,          // RestRecord "request" with "endpoint" and "event"
  ShellLink,     // ShellLinkRecord "request" with "owner" and "shell_ref"
  ServeProbe,    // ServeProbeRecord "request" with "serve_probe"
  Unknown,
};

// The route of a first line already parsed as one JSON value.
StreamRoute classify_first_line(const json::Value& first);

// The route of the raw first line (the bytes before the first line feed, or
// everything received when the stream ended first): a text that is not one
// JSON value, only white space around it, names no service.
StreamRoute classify_first_line(std::string_view first_line);

}  // namespace kyt::wire
