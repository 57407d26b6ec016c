// kyt endpoint purge <id> [--yes] [--force]: remove an endpoint of this node
// and everything of this node keyed on its id (purge_list.h holds the list:
// its hosted program and its shells' programs ended first). Not a
// transaction: a rerun finishes what a failed run left, since every step
// tolerates a record that is already gone.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/message_io.h"
#include "kyt-cli/purge_quiesce.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/recent_projects.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"
#include "kyt/endpoint/purge_list.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

bool is_own_endpoint(std::string_view id) {
  const char* own = std::getenv("KYT_ENDPOINT_ID");
  return own != nullptr && std::string_view(own) == id;
}

void stop_and_wait(const std::string& id, const fs::path& perch) {
  print_err(fmt::format("--force: stopping '{}' before purge ...\n", id));
  (void)stop_perch(id);
  const fs::path companion = store::perch_dir(id + "-psyche", id);
  QuiesceProbe probe;
  probe.endpoint_live = [&] { return store::perch_is_live(perch); };
  probe.companion_pid = [&] { return store::read_perch_pid(companion); };
  probe.pid_alive = [](std::uint32_t pid) { return platform::pid_alive(static_cast<platform::Pid>(pid)); };
  probe.now = [] { return std::chrono::steady_clock::now(); };
  probe.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!wait_for_quiesce(probe)) {
    print_err(fmt::format("WARN: '{}' did not fully quiesce within the stop window \u2014 purging anyway\n", id));
  }
}

bool confirmed(const std::string& id) {
  print_err(fmt::format(
      "PURGE '{}' and ALL its records (perch tree, context branches, registry + trust rows)? This CANNOT be "
      "undone. [y/N]: ",
      id));
  const std::optional<std::string> answer = read_stdin_line();
  if (!answer) return false;
  const std::string_view a = proto::trim_white_space(*answer);
  return a == "y" || a == "Y" || a == "yes" || a == "YES";
}

}  // namespace

int cmd_endpoint_purge(const EndpointAction::Purge& args) {
  // An address naming this machine is its endpoint; another machine's is
  // purged there.
  const auto local = local_only_id_of("purge", args.id);
  if (!local) {
    print_err(local.error().line + "\n");
    return local.error().exit_code;
  }
  const std::string& id = *local;
  if (is_own_endpoint(id)) {
    print_err(fmt::format("ERROR: refusing to purge '{}' \u2014 it is THIS session's own running endpoint\n", id));
    return 2;
  }
  if (!id_usable_as_path(id)) return kInvalidIdExit;
  // A perch folder that is a link leads outside the data home: nothing is
  // removed through it, nor the link taken for the perch.
  if (auto refused = store::perch_folder_refusal(store::perch_dir(id))) {
    print_err(fmt::format("PURGE_FAIL:{}: {}\n", id, proto::terminal_safe_line(*refused)));
    return 1;
  }

  if (auto refused = not_here_refusal("PURGE", "purge", id)) {
    print_err(*refused + "\n");
    return 1;
  }
  const fs::path perch = store::perch_dir(id);
  if (store::perch_is_live(perch)) {
    if (!args.force) {
      print_err(fmt::format(
          "ERROR: '{0}' is online \u2014 purge is offline-only. Stop it first (`kyt endpoint stop {0}`) or pass "
          "--force to stop-then-purge.\n",
          id));
      return 1;
    }
    stop_and_wait(id, perch);
  }
  if (!args.yes && !confirmed(id)) {
    // A script or hook has no one to answer: it is told how to purge.
    print_err(::isatty(STDIN_FILENO) == 1
                  ? std::string("aborted \u2014 nothing purged\n")
                  : fmt::format("aborted \u2014 nothing purged (standard input is not a terminal: to purge without "
                                "the question, run `kyt endpoint purge {} --yes`)\n",
                                id));
    return 1;
  }
  if (auto failed = purge_endpoint_records(id, perch)) {
    if (!failed->empty()) print_err(*failed + "\n");
    return 1;
  }
  print_err(fmt::format("PURGED:{}\n", id));
  return 0;
}

std::expected<EndpointAction::Purge, CliError> EndpointAction::Purge::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Purge{r.text("id"), r.flag("yes"), r.flag("force")});
}

}  // namespace kyt::cli
