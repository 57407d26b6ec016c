#pragma once
// The parse result of a whole command line: the global `--json` flag and the
// top-level command with its arguments or action record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "kyt/action_records.h"
#include "kyt/api_args.h"
#include "kyt/arg_matches.h"

namespace kyt::cli {

struct CliCommand {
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
  };
  struct Ring {
    std::string target;
    OptText from;
    std::uint64_t timeout;
  };
  struct Ready {
    std::string id;
    bool once;
    OptText subnet;
  };
  struct Whoami {};
  struct Subnet {
    std::optional<SubnetAction> action;
  };
  struct HowTo {
    OptText topic;
  };
  struct Endpoint {
    std::optional<EndpointAction> action;
  };
  struct Rc {
    std::string id;
    bool view;
    bool take;
  };
  struct Daemon {
    std::optional<DaemonAction> action;
  };
  struct Kyt {};
  struct SpoolAudit {
    std::string id;
    bool json;
  };

  // In dispatch order.
  std::variant<Send, Ring, Ready, Whoami, Subnet, HowTo, Endpoint, Rc, GrantAction, AdapterAction, ShellAction,
               NotifAction, UpdateAction, ApiArgs, Daemon, Kyt, SpoolAudit>
      command;
};

struct Cli {
  bool json = false;
  std::optional<CliCommand> command;  // absent when no command word is given

  // The record of a successful parse (the root level's matches), or the
  // first value that cannot be read back as its record expects.
  static std::expected<Cli, CliError> from_arg_matches(ArgMatches& matches);
};

}  // namespace kyt::cli
