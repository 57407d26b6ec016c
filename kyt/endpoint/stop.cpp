// kyt endpoint stop <id>: soft-stop a perch. The listener is unregistered
// and the perch marked offline; its spool stays.
#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/perch_store.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

int stop_perch(std::string_view id) {
  // The stop holds the id's turn: a listener takes each message wholly
  // before it (and shows it) or finds itself stopped (and takes nothing),
  // and no send stores between its look and its insert.
  auto turn = store::take_endpoint_turn(id);
  // The listener row goes before the ready marker: a listener still
  // running ends once both are gone (listener_was_stopped).
  // A row or marker that cannot be removed leaves a listener that runs on:
  // the stop says so and does not claim it.
  if (auto removed = store::AgentRegistry::remove(id, store::ulkery_dir()); !removed) {
    print_err(fmt::format("STOP_FAIL:{}: {}\n", id, removed.error().message()));
    return 1;
  }
  const auto marker = store::remove_file_if_there(store::ready_marker_path(id));
  if (!marker) {
    print_err(fmt::format("STOP_FAIL:{}: {}\n", id, marker.error().message()));
    return 1;
  }
  const bool had_marker = *marker;
  const auto perch = store::perch_dir(id);
  if (store::info_json_damaged(perch)) {
    // Nothing in the record to mark offline: it is named as damaged, as
    // `kyt endpoint list` shows it, and no other machine is told of it.
    store::touch_advertise_now();
    print_err(fmt::format("STOPPED:{} (its record info.json is damaged and not advertised; `kyt endpoint purge {} "
                          "--yes` removes it)\n",
                          id, id));
    return 0;
  }
  (void)store::set_info_status(perch, "offline");
  store::touch_advertise_now();
  print_err(had_marker ? fmt::format("STOPPED:{}\n", id)
                       : fmt::format("STOPPED:{} (no ready marker; address unregistered)\n", id));
  return 0;
}

int cmd_endpoint_stop(const EndpointAction::Stop& args) {
  // An address naming this machine is its endpoint; another machine's is
  // stopped there.
  const auto id = local_only_id_of("stop", args.id);
  if (!id) {
    print_err(id.error().line + "\n");
    return id.error().exit_code;
  }
  if (!id_usable_as_path(*id)) return kInvalidIdExit;
  // An id this machine has nothing of is not stopped by unregistering
  // nothing: where it lives elsewhere it runs on.
  if (auto refused = not_here_refusal("STOP", "stop", *id)) {
    print_err(*refused + "\n");
    return 1;
  }
  return stop_perch(*id);
}

std::expected<EndpointAction::Stop, CliError> EndpointAction::Stop::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Stop{r.text("id")});
}

}  // namespace kyt::cli
