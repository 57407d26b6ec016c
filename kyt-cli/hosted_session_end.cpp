/*
 * Ends the session hosted for an endpoint in two requests over one broker connection: the first
 * finds it, the second ends it. No daemon and no session both count as success, so false is left
 * for a failed connection, search or end. With ForGood the record is changed between the two, so
 * it stays untouched when no session was found.
 */
#include "kyt-cli/hosted_session_end.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/perch_store.h"

namespace kyt::cli {

bool end_hosted_session(std::string_view id, SessionEnd end) {
  if (!daemon::probe_daemon()) return true;
  const auto failed = [id](std::string_view why) {
    print_err(fmt::format("SESSION_END_FAIL:{}: {} — its program may still run (`kyt rc {}` reaches it)\n", id, why,
                          id));
    return false;
  };
  auto client = daemon::connect_broker_for_query(daemon::kEndSessionBound * 2);
  if (!client) return failed(client.error().text());
  auto found = daemon::find_endpoint_session(*client, id);
  if (!found) return failed(found.error().text());
  if (!*found) return true;
  if (end == SessionEnd::ForGood) {
    // A record that cannot be written is no reason to keep the program.
    (void)store::set_info_rest_state(store::perch_dir(id), store::rest_state_text(store::RestState::Suspended),
                                     std::nullopt);
  }
  auto ended = daemon::end_endpoint_session(*client, id);
  if (!ended) return failed(ended.error().text());
  // A reply of false prints nothing and still counts as success, because no session was ended.
  if (*ended) print_err(fmt::format("SESSION_ENDED:{} (its program hosted here ended, with all it started)\n", id));
  return true;
}

}  // namespace kyt::cli
