// kyt endpoint shutdown [<id>]: an agent's own graceful stop: the listener
// soft-stopped (ready marker removed), then the suspend edge here, so the
// final context save fires, and then the program this node hosts for it
// ends. Local only.
#include <fmt/format.h>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/hosted_session_end.h"
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/nudge_files.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

int cmd_endpoint_shutdown(const EndpointAction::Shutdown& args) {
  const std::optional<std::string> given = args.id ? args.id : resolve_self_id();
  if (!given) {
    print_err("NO_SELF: shutdown needs an endpoint (kyt endpoint shutdown <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // An address naming this machine is its endpoint; another machine's
  // endpoint is shut down by its own program there.
  const auto own = own_endpoint_of(*given);
  if (!own) {
    print_err(own.error().line + "\n");
    return own.error().exit_code;
  }
  if (!*own) {
    // A node part that names no member is not offered as a remote road.
    if (auto unknown = unknown_node_line(*given)) {
      print_err(*unknown + "\n");
      return 1;
    }
    print_err(fmt::format(
        "LOCAL_ONLY:{0} \u2014 shutdown is an endpoint's own verb; use `kyt endpoint suspend {0}` remotely\n",
        *given));
    return 1;
  }
  const std::optional<std::string> id = *own;
  if (!id_usable_as_path(*id)) return kInvalidIdExit;
  if (auto refused = not_here_refusal("SHUTDOWN", "shutdown", *id)) {
    print_err(*refused + "\n");
    return 1;
  }
  {
    auto turn = store::take_endpoint_turn(*id);
    if (auto marker = store::remove_file_if_there(store::ready_marker_path(*id)); !marker) {
      print_err(fmt::format("SHUTDOWN_FAIL:{}: {}\n", *id, marker.error().message()));
      return 1;
    }
  }
  const int edge = request_lifecycle_edge(*id, proto::RestEvent::Suspend, "SHUTDOWN", false);
  if (edge != 0) return edge;
  // The records say offline before the program goes (an agent that shuts
  // itself down ends with it): a later daemon start does not bring back a
  // program that was shut down, and its listener row goes with it. An
  // endpoint that only listened rests the same way, so a machine that runs
  // the id next is where it lives.
  {
    // In the id's turn, as a stop: a listener takes nothing after it.
    auto turn = store::take_endpoint_turn(*id);
    (void)store::AgentRegistry::remove(*id, store::ulkery_dir());
    (void)store::set_info_status(store::perch_dir(*id), "offline");
  }
  store::touch_advertise_now();
  if (!daemon::endpoint_hosted_here(*id)) return 0;
  return end_hosted_session(*id, SessionEnd::ForGood) ? 0 : 1;
}

std::expected<EndpointAction::Shutdown, CliError> EndpointAction::Shutdown::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Shutdown{r.opt_text("id")});
}

}  // namespace kyt::cli
