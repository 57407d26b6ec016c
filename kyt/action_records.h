/*
 * Holds the parsed command-line choices as plain data, so that handlers work on typed fields and
 * not on argument ids. Each outer struct belongs to one command group and wraps a variant, whose
 * held alternative says which action was typed. A group's from_arg_matches picks the alternative
 * by the sub-command word, fills its fields and returns the record or a CliError; the handler then
 * visits `action`. Where a reader fills the fields by position, as adapter/adapter.cpp does, their
 * declaration order is part of the contract.
 */
#pragma once
// The typed action records of the commands that take an action (a further
// sub-command): one variant per action, one field per argument, built from
// the parse result by argument id. Records are plain aggregates: `Record{}`
// gives empty texts, false flags, zero numbers and absent optional values.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt/arg_matches.h"

namespace kyt::cli {

using OptText = std::optional<std::string>;

// The nested structs are scoped to their group, so GrantAction::Revoke, SubnetAction::Revoke and
// AccessAction::Revoke are three unrelated types.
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
    // The optional keeps an argument that was not given apart from an empty text.
    OptText agent;
  };
  // Each alternative type occurs once, so it can be fetched or visited by type. A default-made
  // variant holds the first alternative, here an Add with empty texts, so it cannot stand for "no
  // action chosen".
  std::variant<Add, Revoke, List> action;

  // The action chosen under `grant`, or a missing / unknown sub-command or a
  // missing required argument.
  static std::expected<GrantAction, CliError> from_arg_matches(ArgMatches& matches);
};

struct NotifAction {
  struct List {
    OptText subnet;
  };
  struct Dismiss {
    std::string notif_id;
  };
  std::variant<List, Dismiss> action;

  // The parse result comes in by non-const reference, so a caller must not count on finding it
  // unchanged afterwards.
  static std::expected<NotifAction, CliError> from_arg_matches(ArgMatches& matches);
};

struct UpdateAction {
  struct Apply {
    // The flag has no initialiser of its own: `Apply{}` makes it false, but a plain `Apply a;`
    // would leave it indeterminate.
    bool finish;
  };
  struct Fetch {
    OptText channel;
    OptText tag;
    bool apply;
  };
  std::variant<Apply, Fetch> action;

  static std::expected<UpdateAction, CliError> from_arg_matches(ArgMatches& matches);
};

struct DaemonAction {
  struct Run {
    bool detached;
  };
  // There is nothing to carry here: which alternative the variant holds is the whole message.
  struct Start {};
  struct Stop {
    bool force;
  };
  struct Status {};
  struct Brain {
    std::uint64_t generation;
    std::string start_reason;
  };
  std::variant<Run, Start, Stop, Status, Brain> action;

  // True when `word` names a daemon action (exact, case-sensitive).
  static bool has_subcommand(std::string_view word);
  static std::expected<DaemonAction, CliError> from_arg_matches(ArgMatches& matches);
};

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
    // A vector has no absent state, so no words given and an empty list look the same to the
    // handler.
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
  // The type allows a text, a file, both or neither, so code that takes this record has to look at
  // both fields.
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

  static std::expected<ShellAction, CliError> from_arg_matches(ArgMatches& matches);
};

struct SubnetAction {
  struct Status {
    OptText name;
    bool nodes;
  };
  struct Create {
    std::string name;
  };
  struct ShowCode {
    OptText name;
  };
  struct Join {
    OptText name;
    OptText code;
    bool verbose;
  };
  struct Leave {
    std::string name;
  };
  struct Prune {
    std::string node;
  };
  struct Revoke {
    std::vector<std::string> nodes;
    bool force_rotate_seed;
  };
  struct Detach {
    std::string name;
    bool save;
  };
  struct Attach {
    std::string name;
    bool save;
  };
  struct Notify {
    OptText body;
    OptText target;
    OptText from;
  };
  std::variant<Status, Create, ShowCode, Join, Leave, Prune, Revoke, Detach, Attach, Notify> action;

  // True when `word` names a subnet action (exact, case-sensitive).
  static bool has_subcommand(std::string_view word);
  static std::expected<SubnetAction, CliError> from_arg_matches(ArgMatches& matches);
};

// A new action needs its struct and alternative here, a reader in kReaders and a branch in
// cmd_adapter (adapter/adapter.cpp), and a definition listed in kActions (adapter/entries.h).
struct AdapterAction {
  struct Add {
    OptText path;
    OptText github;
    OptText release;
    OptText tag;
    OptText asset;
    // With both transport flags false the help promises an automatic choice. The command
    // definition declares `gh` and `https` as conflicting; the record itself does not rule out
    // both.
    bool gh;
    bool https;
  };
  struct Remove {
    std::string name;
    bool force;
  };
  struct List {};
  struct Version {
    // Stored whole, as `<adapter>` or `<adapter>:<profile>`: the reader does not split it at the
    // colon.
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
    // Typed as `--event` on the command line, yet required, hence a plain string among the
    // optional ones.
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

  static std::expected<AdapterAction, CliError> from_arg_matches(ArgMatches& matches);
};

// Must be defined before EndpointAction, which holds it by value and so needs the complete type.
// The same goes for DescriptionAction.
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

  static std::expected<AccessAction, CliError> from_arg_matches(ArgMatches& matches);
};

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
  static std::expected<DescriptionAction, CliError> from_arg_matches(ArgMatches& matches);
};

struct EndpointAction {
  struct List {
    OptText subnet;
    bool detail;
    bool show_all;
    bool workers;
  };
  struct Run {
    OptText adapter;
    OptText id;
    bool create;
    OptText resume;
    bool start;
    bool attach;
    bool view;
    OptText subnet;
  };
  struct Fork {
    std::string src;
    std::string new_id;
    std::string subnet;
    bool delete_source;
  };
  struct Suspend {
    std::string id;
  };
  struct Wake {
    std::string id;
  };
  struct Shutdown {
    OptText id;
  };
  struct Stop {
    std::string id;
  };
  struct Rename {
    std::string old_id;
    std::string new_id;
  };
  struct Purge {
    std::string id;
    bool yes;
    bool force;
  };
  struct Digest {
    std::string id;
    bool follow;
    // Zero is a value of its own here: `last` holding 0 differs from `last` not given, so test
    // has_value() and not the number.
    std::optional<std::size_t> last;
    std::optional<std::uint64_t> after;
  };
  struct Access {
    // Not optional: `endpoint access` without a further action fails while the record is being
    // read, so a handler always finds an action here.
    AccessAction action;
  };
  struct Description {
    // Unlike the action of Access, this one may be absent, so check it before reading.
    std::optional<DescriptionAction> action;
  };
  struct Role {
    OptText id;
    std::optional<std::filesystem::path> overwrite;
  };
  std::variant<List, Run, Fork, Suspend, Wake, Shutdown, Stop, Rename, Purge, Digest, Access, Description, Role>
      action;

  // True when `word` names an endpoint action (exact, case-sensitive).
  static bool has_subcommand(std::string_view word);
  static std::expected<EndpointAction, CliError> from_arg_matches(ArgMatches& matches);
};

}  // namespace kyt::cli
