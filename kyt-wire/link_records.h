#pragma once
// The records of a remote shell link and of a serve probe, both tagged by
// "kind" with a "request" and a "reply".
//
// ShellLinkRecord: "request" runs "action" ("cmd", "drive" or "relink") with
// "args" on the shell "shell_ref" owned by endpoint "owner" of the serving
// node; "reply" carries "outcome" ("ok", "no_shell", "needs_approval",
// "fail") and a free-text "detail".
//
// ServeProbeRecord: "request" asks whether the serving node serves the
// subnet "serve_probe"; "reply" answers with the boolean "serving".
#include <string>
#include <variant>
#include <vector>

#include "kyt-json/json_union.h"

namespace kyt::wire {

struct ShellLinkRequest {
  std::string owner;
  std::string shell_ref;
  std::string action;
  std::vector<std::string> args;  // written as [] when empty
  std::string op_id;              // a text here, unlike the attach input's integer
  bool operator==(const ShellLinkRequest&) const = default;
};
struct ShellLinkReply {
  std::string outcome;
  std::string detail;
  bool operator==(const ShellLinkReply&) const = default;
};

inline auto json_schema(json::For<ShellLinkRequest>) {
  return json::record("ShellLinkRecord::Request", json::req("owner", &ShellLinkRequest::owner),
                      json::req("shell_ref", &ShellLinkRequest::shell_ref),
                      json::req("action", &ShellLinkRequest::action), json::req("args", &ShellLinkRequest::args),
                      json::req("op_id", &ShellLinkRequest::op_id));
}
inline auto json_schema(json::For<ShellLinkReply>) {
  return json::record("ShellLinkRecord::Reply", json::req("outcome", &ShellLinkReply::outcome),
                      json::req("detail", &ShellLinkReply::detail));
}

struct ShellLinkRecord : std::variant<ShellLinkRequest, ShellLinkReply> {
  using variant::variant;
};

inline auto json_schema(json::For<ShellLinkRecord>) {
  return json::tagged<ShellLinkRecord>("ShellLinkRecord", "kind", {"request", "reply"});
}

struct ServeProbeRequest {
  std::string serve_probe;  // the subnet asked about
  bool operator==(const ServeProbeRequest&) const = default;
};
struct ServeProbeReply {
  bool serving = false;
  bool operator==(const ServeProbeReply&) const = default;
};

inline auto json_schema(json::For<ServeProbeRequest>) {
  return json::record("ServeProbeRecord::Request", json::req("serve_probe", &ServeProbeRequest::serve_probe));
}
inline auto json_schema(json::For<ServeProbeReply>) {
  return json::record("ServeProbeRecord::Reply", json::req("serving", &ServeProbeReply::serving));
}

struct ServeProbeRecord : std::variant<ServeProbeRequest, ServeProbeReply> {
  using variant::variant;
};

inline auto json_schema(json::For<ServeProbeRecord>) {
  return json::tagged<ServeProbeRecord>("ServeProbeRecord", "kind", {"request", "reply"});
}

}  // namespace kyt::wire
