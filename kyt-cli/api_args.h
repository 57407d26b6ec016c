/*
 * Holds one parsed `api` call as plain data. from_arg_matches turns the argument matches into an
 * ApiArgs or a CliError, and a Handler takes the finished record and returns an int. The chosen
 * command is the active alternative of one variant, so its arguments exist only together with the
 * command they belong to.
 */
#pragma once
// The record of one `api` call: the group options and the chosen api command
// with its arguments, read in kyt/api/api.cpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "kyt-cli/arg_matches.h"

namespace kyt::cli {

// The credential a perch-bound api command presents.
struct AuthFlags {
  // Both fields may be absent; the record itself does not demand a credential.
  std::optional<std::string> token;
  std::optional<std::string> session_id;
};

// The nested type is what identifies a command: Presence, DrivenBy and HistoryLog have the same
// fields and differ only by type. Numbers and flags have no default here, so code that fills a
// struct must set them or start from {}.
struct ApiCommand {
  struct Seed {
    std::uint32_t pid;
    std::string session_id;
  };
  struct Listen {
    std::string id;
    std::optional<std::uint32_t> parent_pid;
    bool once;
    std::optional<std::string> subnet;
  };
  struct Bind {
    std::string id;
    // Separate from auth.session_id; one Bind can hold both.
    std::optional<std::string> bind_session;
    std::optional<std::string> subnet;
    std::string endpoint_type;
    AuthFlags auth;
  };
  struct BindShell {
    std::string link_token;
  };
  struct State {
    std::string state;
    std::string id;
    bool no_gate;
    AuthFlags auth;
  };
  struct EchoGate {
    std::string action;
    std::string id;
    AuthFlags auth;
  };
  struct Poll {
    std::string id;
    bool include_deferred;
    // Poll can carry a link as well as AuthFlags, whereas Emit, DrivePoll, Tunnel and
    // OwnerShutdown require a link and have no AuthFlags.
    std::optional<std::string> link;
    AuthFlags auth;
  };
  struct PsycheDownload {
    std::string id;
    AuthFlags auth;
  };
  struct WorkerStart {
    std::string parent;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_type;
    AuthFlags auth;
  };
  struct WorkerStop {
    std::string id;
    AuthFlags auth;
  };
  struct WorkerPoll {
    std::string id;
    AuthFlags auth;
  };
  struct Boundary {
    std::string mode;
    std::string id;
    // Distinct from auth.session_id, which belongs to the credential.
    std::string to_session;
    AuthFlags auth;
  };
  struct SessionEnd {
    std::string id;
    bool erase;
    AuthFlags auth;
  };
  struct Presence {
    std::string id;
    AuthFlags auth;
  };
  struct DrivenBy {
    std::string id;
    AuthFlags auth;
  };
  struct EndpointInfo {
    std::optional<std::string> id;
  };
  struct HistoryLog {
    std::string id;
    AuthFlags auth;
  };
  struct DigestEntry {
    std::string id;
    AuthFlags auth;
  };
  struct Emit {
    std::string id;
    std::string type;
    std::string payload;
    std::string link;
  };
  struct DrivePoll {
    std::string id;
    std::string link;
  };
  struct Tunnel {
    std::string id;
    std::string direction;
    std::string link;
  };
  struct Capability {};
  struct Hint {
    std::string session;
  };
  struct Shutdown {
    std::string id;
    AuthFlags auth;
  };
  struct OwnerShutdown {
    std::string id;
    std::string link;
  };

  // A default-constructed command holds Seed, the first alternative, with pid 0 and an empty
  // session id, so it looks like a real seed call until it is assigned. A new command needs its
  // struct listed here too.
  std::variant<Seed, Listen, Bind, BindShell, State, EchoGate, Poll, PsycheDownload, WorkerStart, WorkerStop,
               WorkerPoll, Boundary, SessionEnd, Presence, DrivenBy, EndpointInfo, HistoryLog, DigestEntry, Emit,
               DrivePoll, Tunnel, Capability, Hint, Shutdown, OwnerShutdown>
      command;
};

// Its handler does not receive the global --json flag.
struct ApiArgs {
  std::optional<std::string> adapter;
  std::optional<std::filesystem::path> manifest;
  ApiCommand command;

  using Handler = int (*)(const ApiArgs&);
  // Reads the group options and the api command from the `api` level.
  static std::expected<ApiArgs, CliError> from_arg_matches(ArgMatches& m);
};

}  // namespace kyt::cli
