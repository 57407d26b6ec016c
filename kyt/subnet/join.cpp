// kyt subnet join [name] [--code CODE] [--verbose]: pairs this machine into
// a subnet another machine holds. The daemon finds a member and runs the
// code-authenticated ceremony; this command asks for what is missing,
// retries a wrong code typed at the terminal, and after success adopts the
// subnet here and shows its joining material for the next machine.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/daemon_banner.h"
#include "kyt-cli/joining_material.h"
#include "kyt-cli/message_io.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-pairing/ceremony_clock.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-remote/cli_watchers.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

constexpr int kMaxJoinCodeAttempts = 3;

// Nothing without a terminal on standard input; else the prompt on standard
// error and one line read back, trimmed (an empty answer is nothing).
std::optional<std::string> prompt_line(std::string_view prompt) {
  if (!stdin_is_console()) return std::nullopt;
  print_err(prompt);
  auto read = read_stdin_line();
  if (!read) return std::nullopt;
  return prompt_answer(*read);
}

// The elevation gate of a join, which applies once: before anything when
// the code was given, after the member was found otherwise. The exit code
// when it refused.
std::optional<int> join_elevation_gate(bool after_meet, bool code_given) {
  if (after_meet == code_given) return std::nullopt;
  if (is_process_elevated() == Elevation::Elevated) return std::nullopt;
  if (const RelaunchOutcome r = relaunch_elevated(); r.relaunched) return r.exit_code;
  print_err(elevation_retry_hint("ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric "
                                 "\u2014 re-run elevated (run as administrator / root)") +
            "\n");
  return 3;
}

// The "pair-meet" search with the progress ticker beside it.
daemon::BrokerResult<std::variant<proto::MetMember, proto::PairJoinReply>> meet_with_ticker(
    daemon::BrokerClient& client, const proto::PairMeetReq& request) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread ticker([done] { remote::join_search_ticker(done, remote::default_ticker_deps()); });
  auto answer = client.pair_meet(request);
  done->store(true);
  ticker.join();
  return answer;
}

int joined(const std::string& name, const proto::PairJoinReply& reply) {
  print_out(fmt::format("JOINED SUBNET: {}\n", name));
  print_sync_home_notice(adopt_sole_subnet_as_home());
  store::SubnetStore subnets = store::SubnetStore::load();
  const CodeSubnetChoice choice = resolve_code_subnet(subnets, name, std::nullopt);
  const CodeOutcome material = print_joining_material(choice, daemon::unix_now_secs(), is_process_elevated());
  if (material.material) print_out(*material.material);
  if (reply.detail == "Pinned")
    print_err("This machine and the member that answered now recognize and trust each other.\n");
  else if (reply.detail == "AlreadyTrusted")
    print_err("The machines already trusted each other \u2014 membership refreshed.\n");
  print_err(fmt::format(
      "Machines in \"{}\" will see each other shortly (the first sync can take a minute) \u2014 check with `kyt "
      "subnet status --nodes` on either machine.\n",
      name));
  close_window_prompt();
  return 0;
}

int join(const SubnetAction::Join& args) {
  const bool code_given = args.code.has_value();
  if (args.name) {
    if (auto refused = refuse_bad_subnet_name(*args.name)) return *refused;
  }
  if (auto gate = join_elevation_gate(false, code_given)) return *gate;
  std::optional<std::string> name = args.name;
  if (!name) name = prompt_line("Subnet name: ");
  if (!name) {
    print_err("USAGE: a subnet name is required \u2014 `kyt subnet join <name>` (or run interactively)\n");
    return 2;
  }
  if (auto refused = refuse_bad_subnet_name(*name)) return *refused;
  if (store::SubnetStore::load().find(*name) != nullptr) {
    // Held, but its members removed this machine: nothing is joined until
    // it leaves the subnet and pairs again.
    const std::vector<std::string> removed = removed_subnets();
    if (std::ranges::find(removed, *name) != removed.end()) {
      print_removed({*name});
      return 1;
    }
    print_err(fmt::format("ALREADY_MEMBER:{} \u2014 this machine already holds the subnet\n", *name));
    return 0;
  }
  if (announce_daemon_starting()) return 1;
  auto socket = daemon::broker_socket_name_here();
  auto client = socket ? daemon::BrokerClient::connect(*socket)
                       : daemon::BrokerResult<daemon::BrokerClient>(std::unexpected(socket.error()));
  if (!client) {
    print_err(fmt::format("BROKER_CONNECT_FAIL: {}\n", client.error().message));
    return 1;
  }
  print_err(fmt::format("Searching for a \"{}\" member (LAN only)\u2026\n", *name));
  if (args.verbose) {
    const auto status = pairing::ntp_status();
    const std::uint64_t step = pairing::ceremony_clock_secs() / 30;
    print_err(fmt::format("  ceremony clock: {}\n", pairing::describe_ceremony_clock(step, status.offset,
                                                                                      status.corrected)));
  }

  std::optional<proto::MetMember> met;
  std::string code;
  if (code_given) {
    code = *args.code;
  } else {
    auto answer = meet_with_ticker(*client, proto::PairMeetReq{*name, args.verbose});
    if (!answer) {
      print_err(fmt::format("JOIN_FAIL:{}: {}\n", *name, proto::terminal_safe_line(answer.error().message)));
      return 1;
    }
    if (const auto* failed = std::get_if<proto::PairJoinReply>(&*answer)) {
      print_err(join_failure_text(*name, *failed));
      return 1;
    }
    met = std::get<proto::MetMember>(*answer);
    if (auto gate = join_elevation_gate(true, false)) return *gate;
    print_err(fmt::format("Found a \"{}\" member ({}\u2026) \u2014 enter its CURRENT 6-digit code.\n", *name,
                          proto::terminal_safe_line(met->member_hex.substr(0, 12))));
    auto typed = prompt_line("6-digit code: ");
    if (!typed) {
      print_err("USAGE: the current 6-digit code is required \u2014 `--code <CODE>` (or run interactively)\n");
      return 2;
    }
    code = std::move(*typed);
  }

  for (int attempt = 1;; ++attempt) {
    auto reply = met ? client->pair_code_submit(proto::PairCodeSubmit{met->session_id, code})
                     : client->pair_join(proto::PairJoinReq{*name, code, std::nullopt});
    if (!reply) {
      print_err(fmt::format("JOIN_FAIL:{}: {}\n", *name, proto::terminal_safe_line(reply.error().message)));
      return 1;
    }
    if (reply->ok) return joined(*name, *reply);
    if (met && attempt < kMaxJoinCodeAttempts && reply->klass == "wrong-code") {
      auto again = prompt_line("Wrong code (codes rotate every 30s) \u2014 enter the CURRENT code: ");
      if (!again) {
        print_err(fmt::format("JOIN_FAIL:{}: wrong code\n", *name));
        return 1;
      }
      code = std::move(*again);
      continue;
    }
    print_err(join_failure_text(*name, *reply));
    return 1;
  }
}

}  // namespace

int cmd_subnet_join(const SubnetAction::Join& args) { return join(args); }

std::expected<SubnetAction::Join, CliError> SubnetAction::Join::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Join{r.opt_text("name"), r.opt_text("code"), r.flag("verbose")});
}

}  // namespace kyt::cli
