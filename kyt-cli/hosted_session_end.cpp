#include "kyt-cli/hosted_session_end.h"

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-ipc/broker_query.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-ipc/daemon_probe.h"

namespace kyt::cli {

bool end_hosted_session(std::string_view id) {
  if (!daemon::probe_daemon()) return true;
  const auto failed = [id](std::string_view why) {
    print_err(fmt::format("SESSION_END_FAIL:{}: {} — its program may still run (`kyt rc {}` reaches it)\n", id, why,
                          id));
    return false;
  };
  auto client = daemon::connect_broker_for_query(daemon::kEndSessionBound * 2);
  if (!client) return failed(client.error().text());
  auto ended = daemon::end_endpoint_session(*client, id);
  if (!ended) return failed(ended.error().text());
  if (*ended) print_err(fmt::format("SESSION_ENDED:{} (its program hosted here ended, with all it started)\n", id));
  return true;
}

}  // namespace kyt::cli
