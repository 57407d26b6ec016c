#pragma once
// The command table of `kyt`: the record each command's arguments are read
// into and the signature of its handler, and the flat command table that
// dispatch and help read. The tree itself, in its declarative form, is in
// command_tree.h and its <group>/entries.h; the flat table is derived from
// it at compile time (command_table.cpp), nothing is built at start-up.
//
// One file per command, kyt/<group>/<verb>.cpp (kyt/verbs/<name>.cpp at
// the top level), holds the reading of its record (`from_arg_matches`) and its
// handler; its entry `k<Group><Verb>Command` (arguments, help, run) is in
// <group>/entries.h (command_tree.h for the top level), in tree order.
//
// Adding a command: copy a neighbour's file and entry; here, declare its
// record (with `Handler`), and list the entry under its group.
// Plugging in a handler: write it with its record's `Handler` signature in
// the command's file, declare it beside the entry and name it there:
//     .run = run_record<EndpointAction::Purge, &cmd_endpoint_purge>,
// (`run_record<EndpointAction::Purge>` alone has none); a command with a run
// of its own (subnet/detach.cpp) sets its `kHandler` instead. A command
// without a handler answers "NOT_AVAILABLE: kyt <path> is not available in
// this build" with exit code 1.
// Groups whose one handler takes every action (grant, adapter, shell, api,
// endpoint access, endpoint description) define their actions in their own
// file and read them into one action record.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-cli/api_args.h"
#include "kyt-cli/arg_matches.h"
#include "kyt-cli/command_def.h"
#include "kyt-proto/program_version.h"
#include "kyt/dispatch.h"

namespace kyt::cli {

using OptText = std::optional<std::string>;

// Services that commands share.

// The terminal attach client (`rc`, `endpoint run`): attaches the console to
// the endpoint's broker-held session. `intent` is "viewer", "control" or
// "take"; with `skip_offline_check` false an endpoint recorded offline is
// reported instead of attached. An error text on failure (printed as
// "RC_FAIL:{id}: {error}", exit 1).
struct RcAttach {
  using Handler = std::expected<void, std::string> (*)(const std::string& id, std::string_view intent,
                                                       bool skip_offline_check);
};
// kyt/attach/client.cpp.
std::expected<void, std::string> run_rc_attach(const std::string& id, std::string_view intent, bool just_started);
inline constexpr RcAttach::Handler kRcAttachClient = &run_rc_attach;

// The full-screen endpoint picker (bare `kyt` on a terminal, `endpoint run`
// without a full target), optionally with an adapter or an endpoint id
// preselected.
struct EndpointPicker {
  using Handler = int (*)(const OptText& adapter, const OptText& id);
};
int run_picker(const OptText& adapter, const OptText& id);  // picker/tty.cpp
inline constexpr EndpointPicker::Handler kEndpointPicker = &run_picker;

// ---- The top-level commands without sub-commands.

struct CliCommand {
  // kyt send: 0 when delivered or stored, 1 with one failure line otherwise.
  struct Send {
    std::string target;
    OptText from;
    bool idle_only;
    bool active_only;
    bool ephemeral;
    bool prefer_native;
    bool force_native;
    OptText json_payload;
    bool user_msg;
    using Handler = int (*)(const Send&);
    static std::expected<Send, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt ring: 0 for a reply, a time-out or a handed-over message; 1 otherwise.
  struct Ring {
    std::string target;
    OptText from;
    std::uint64_t timeout;
    using Handler = int (*)(const Ring&);
    static std::expected<Ring, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt ready: exit 0 (--once) or never returns; 1 when registration fails.
  struct Ready {
    std::string id;
    bool once;
    OptText subnet;
    using Handler = int (*)(const Ready&);
    static std::expected<Ready, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt how-to: 0, 2 for an unknown topic.
  struct HowTo {
    OptText topic;
    using Handler = int (*)(const HowTo&, bool json);
    static std::expected<HowTo, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt rc: runs the attach client (RcAttach).
  struct Rc {
    std::string id;
    bool view;
    bool take;
    static std::expected<Rc, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt spool-audit: 0, 1 when the spool cannot be read or the id is invalid.
  struct SpoolAudit {
    std::string id;
    bool json;  // its own --json; the global --json comes beside it
    using Handler = int (*)(const SpoolAudit&, bool json);
    static std::expected<SpoolAudit, CliError> from_arg_matches(ArgMatches& m);
  };
};

// ---- subnet

struct SubnetAction {
  // Also the bare `kyt subnet`, with `hints` on (the view ends with its hint
  // lines); off for `subnet status`.
  struct Status {
    OptText name;
    bool nodes;
    using Handler = int (*)(const Status&, bool hints, bool json);
    static std::expected<Status, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Create {
    std::string name;
    using Handler = int (*)(const Create&);
    static std::expected<Create, CliError> from_arg_matches(ArgMatches& m);
  };
  struct ShowCode {
    OptText name;
    using Handler = int (*)(const ShowCode&, bool json);
    static std::expected<ShowCode, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Join {
    OptText name;
    OptText code;
    bool verbose;
    using Handler = int (*)(const Join&);
    static std::expected<Join, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Leave {
    std::string name;
    using Handler = int (*)(const Leave&);
    static std::expected<Leave, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Prune {
    std::string node;
    using Handler = int (*)(const Prune&);
    static std::expected<Prune, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Revoke {
    std::vector<std::string> nodes;
    bool force_rotate_seed;
    using Handler = int (*)(const Revoke&);
    static std::expected<Revoke, CliError> from_arg_matches(ArgMatches& m);
  };
  // `detach` (detached true) and `attach` (detached false) share one handler;
  // its declaration goes here, beside the slot.
  struct Serve {
    using Handler = int (*)(const std::string& name, bool detached, bool save);
  };
  struct Detach {
    std::string name;
    bool save;
    static std::expected<Detach, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Attach {
    std::string name;
    bool save;
    static std::expected<Attach, CliError> from_arg_matches(ArgMatches& m);
  };
  // 0, or 1 with one failure line.
  struct Notify {
    OptText body;
    OptText target;
    OptText from;
    using Handler = int (*)(const Notify&);
    static std::expected<Notify, CliError> from_arg_matches(ArgMatches& m);
  };
};

// The bare `kyt subnet` (subnet/status.cpp).
int run_subnet_overview(const Invocation& in);

// ---- endpoint

// endpoint access: the whole group, one handler.
struct AccessAction {
  struct Allow {
    std::string endpoint;
    std::string node;
  };
  struct Revoke {
    std::string endpoint;
    std::string node;
  };
  struct Open {
    std::string endpoint;
  };
  struct List {
    OptText endpoint;
  };
  std::variant<Allow, Revoke, Open, List> action;

  using Handler = int (*)(const AccessAction&, bool json);
  static std::expected<AccessAction, CliError> from_arg_matches(ArgMatches& m);
};

// The actions of endpoint description (its bare form has none).
struct DescriptionAction {
  struct Set {
    std::string text;
    OptText id;
  };
  struct Show {
    OptText id;
  };
  std::variant<Set, Show> action;

  // True for "set" and "show".
  static bool has_subcommand(std::string_view word);
  static std::expected<DescriptionAction, CliError> from_arg_matches(ArgMatches& m);
};

struct EndpointAction {
  // Also `kyt whoami` and the bare `kyt endpoint`, with no filter and every
  // switch off.
  struct List {
    OptText subnet;
    bool detail;
    bool show_all;
    bool workers;
    using Handler = int (*)(const List&, bool json);
    static std::expected<List, CliError> from_arg_matches(ArgMatches& m);
  };
  // Resolves the run target (both --adapter and --id: run; --id alone: run
  // with the adapter recorded for that endpoint, else the picker with the id
  // preselected; otherwise the picker) and runs it.
  struct Run {
    OptText adapter;
    OptText id;
    bool create;
    OptText resume;
    bool start;
    bool attach;
    bool view;
    OptText subnet;
    using Handler = int (*)(const Run&);
    static std::expected<Run, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Fork {
    std::string src;
    std::string new_id;
    std::string subnet;
    bool delete_source;
    using Handler = int (*)(const Fork&);
    static std::expected<Fork, CliError> from_arg_matches(ArgMatches& m);
  };
  // The suspend edge, outcome label "SUSPENDED", local fallback allowed.
  struct Suspend {
    std::string id;
    using Handler = int (*)(const Suspend&);
    static std::expected<Suspend, CliError> from_arg_matches(ArgMatches& m);
  };
  // The wake edge, outcome label "WOKE", local fallback allowed.
  struct Wake {
    std::string id;
    using Handler = int (*)(const Wake&);
    static std::expected<Wake, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Shutdown {
    OptText id;
    using Handler = int (*)(const Shutdown&);
    static std::expected<Shutdown, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Stop {
    std::string id;
    using Handler = int (*)(const Stop&);
    static std::expected<Stop, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Rename {
    std::string old_id;
    std::string new_id;
    using Handler = int (*)(const Rename&);
    static std::expected<Rename, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Purge {
    std::string id;
    bool yes;
    bool force;
    using Handler = int (*)(const Purge&);
    static std::expected<Purge, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Digest {
    std::string id;
    bool follow;
    std::optional<std::size_t> last;
    std::optional<std::uint64_t> after;
    using Handler = int (*)(const Digest&, bool json);
    static std::expected<Digest, CliError> from_arg_matches(ArgMatches& m);
  };
  // An absent action is the bare `description` (the caller's own blurb).
  struct Description {
    std::optional<DescriptionAction> action;
    using Handler = int (*)(const std::optional<DescriptionAction>&, bool json);
    static std::expected<Description, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Role {
    OptText id;
    std::optional<std::filesystem::path> overwrite;
    using Handler = int (*)(const Role&, bool json);
    static std::expected<Role, CliError> from_arg_matches(ArgMatches& m);
  };
};

// The listing with no filter: the bare `kyt endpoint` and `kyt whoami`
// (endpoint/list.cpp).
int run_endpoint_listing(const Invocation& in);
// The same for `kyt whoami`, which does not report a removal.
int run_whoami(const Invocation& in);

// ---- grant (grant/grant.cpp: the whole group, one handler)

struct GrantAction {
  struct Add {
    std::string capability;
    std::string agent;
    OptText qualifier;
  };
  struct Revoke {
    std::string capability;
    std::string agent;
    OptText qualifier;
  };
  struct List {
    OptText agent;
  };
  std::variant<Add, Revoke, List> action;

  using Handler = int (*)(const GrantAction&, bool json);
  // The action chosen under `grant`, or a missing / unknown sub-command or a
  // missing required argument.
  static std::expected<GrantAction, CliError> from_arg_matches(ArgMatches& m);
};

// ---- adapter (adapter/adapter.cpp: the whole group, one handler)

struct AdapterAction {
  struct Add {
    OptText path;
    OptText github;
    OptText release;
    OptText tag;
    OptText asset;
    bool gh;
    bool https;
  };
  struct Remove {
    std::string name;
    bool force;
  };
  struct List {};
  struct Version {
    std::string option;
  };
  struct CreateProfile {
    std::string adapter;
    std::string name;
    OptText from;
  };
  struct DeleteProfile {
    std::string adapter;
    std::string name;
  };
  struct GetString {
    std::string option;
    std::string key;
  };
  struct DigestProof {
    std::string option;
    OptText sample;
    OptText session;
    OptText dir;
    OptText manifest;
  };
  struct TranslateProof {
    std::string option;
    std::string event;
    OptText session;
    OptText dir;
    OptText manifest;
  };
  struct SetString {
    std::string option;
    std::string key;
    std::string value;
  };
  struct Update {
    OptText name;
  };
  struct Use {
    std::string target;
    bool clear;
  };
  std::variant<Add, Remove, List, Version, CreateProfile, DeleteProfile, GetString, DigestProof, TranslateProof,
               SetString, Update, Use>
      action;

  // 0 success, 1 a failed operation, 2 a refused request. Data goes to
  // standard output, every outcome line to standard error.
  using Handler = int (*)(const AdapterAction&, bool json);
  static std::expected<AdapterAction, CliError> from_arg_matches(ArgMatches& m);
};

// ---- shell (shell/shell.cpp: the whole group, one handler)

struct ShellAction {
  struct Spawn {
    std::string adapter;
    OptText alias;
    OptText owner;
  };
  struct List {
    OptText owner;
  };
  struct Teardown {
    std::string shell_ref;
    OptText owner;
  };
  struct Rename {
    std::string shell_ref;
    std::string alias;
    OptText owner;
  };
  struct Cmd {
    std::string shell_ref;
    std::vector<std::string> op;
    OptText owner;
  };
  struct Drive {
    std::string shell_ref;
    std::string drive_type;
    std::string payload;
    OptText owner;
  };
  struct Tunnel {
    std::string shell_ref;
    std::string direction;
    OptText owner;
  };
  struct Send {
    std::string shell_ref;
    OptText text;
    std::optional<std::filesystem::path> file;
    OptText owner;
  };
  struct Relink {
    std::string shell_ref;
    OptText owner;
  };
  std::variant<Spawn, List, Teardown, Rename, Cmd, Drive, Tunnel, Send, Relink> action;

  using Handler = int (*)(const ShellAction&, bool json);
  static std::expected<ShellAction, CliError> from_arg_matches(ArgMatches& m);
};

// ---- notif

struct NotifAction {
  // 0, or 1 with one failure line.
  struct List {
    OptText subnet;
    using Handler = int (*)(const List&, bool json);
    static std::expected<List, CliError> from_arg_matches(ArgMatches& m);
  };
  // 0, or 1 with one failure line.
  struct Dismiss {
    std::string notif_id;
    using Handler = int (*)(const Dismiss&);
    static std::expected<Dismiss, CliError> from_arg_matches(ArgMatches& m);
  };
};

// ---- update

struct UpdateAction {
  struct Apply {
    bool finish;
    using Handler = int (*)(const Apply&);
    static std::expected<Apply, CliError> from_arg_matches(ArgMatches& m);
  };
  struct Fetch {
    OptText channel;
    OptText tag;
    bool apply;
    using Handler = int (*)(const Fetch&);
    static std::expected<Fetch, CliError> from_arg_matches(ArgMatches& m);
  };
};

// ---- daemon. Outcome lines of run, start, stop and brain go to standard
// error; the status view goes to standard output.

struct DaemonAction {
  // kyt daemon run [--detached]: this process becomes the broker. 0 after a
  // stop, 1 when the daemon could not serve ("DAEMON_EXIT: ..."). Through
  // sudo it is the invoking user's daemon.
  struct Run {
    bool detached;
    using Handler = int (*)(const Run&);
    static std::expected<Run, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt daemon start: 0 when the daemon answers (already or after a launch),
  // 1 with "DAEMON_START_FAIL: ..." otherwise.
  struct Start {
    using Handler = int (*)();
  };
  // kyt daemon stop [--force]: 0 when stopped or not running, 1 with
  // "DAEMON_STOP_FAIL: ...", 3 when live sessions refuse the stop.
  struct Stop {
    bool force;
    using Handler = int (*)(const Stop&);
    static std::expected<Stop, CliError> from_arg_matches(ArgMatches& m);
  };
  // kyt daemon status (and the bare kyt daemon): 0, or 1 when the JSON form
  // cannot be encoded.
  struct Status {
    using Handler = int (*)(bool json);
  };
  // kyt daemon brain: the brain process; 0, or 1 with "BRAIN_EXIT: ...".
  struct Brain {
    std::uint64_t generation;
    std::string start_reason;
    using Handler = int (*)(const Brain&);
    static std::expected<Brain, CliError> from_arg_matches(ArgMatches& m);
  };
};

// `daemon status` and the bare `kyt daemon` (daemon/status.cpp).
int run_daemon_status(const Invocation& in);

// The top-level commands listed under "Agent commands" in the root help;
// every other visible one is a user command.
// (Fixed-size character arrays: an array of string views would be pointers
// the loader relocates at every start.)
inline constexpr char kAgentCommands[8][9] = {
    "api", "endpoint", "how-to", "ready", "ring", "send", "shell", "whoami",
};

// The flat form of the tree (command_table.cpp, from command_tree.h).
extern const CommandTable kCommandTable;

// The root command `kyt`.
inline Command cli_root() { return Command(&kCommandTable, 0); }

// The parser's built-in `help` sub-command, offered by every command that has
// sub-commands.
inline Command help_subcommand() { return Command(&kCommandTable, 1); }

// True for the names listed under "Agent commands".
inline bool is_agent_command(std::string_view name) {
  for (const char* agent : kAgentCommands) {
    if (std::string_view(agent) == name) return true;
  }
  return false;
}

}  // namespace kyt::cli
