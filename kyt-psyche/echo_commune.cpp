/*
 * Runs the optional echo commune role for a host, giving it the agent's history and the folder for
 * its drop. The commune dir, the role in the manifest and a resolvable folder are checked first;
 * if one is missing the call ends as a success, since there is nothing to run. Only a failure of
 * the role run itself comes back as an error.
 */
#include "kyt-psyche/echo_commune.h"

#include <fmt/format.h>

#include "kyt-psyche/psyche_roles.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-psyche/turn_strikes.h"
#include "kyt-runtime/history_locate.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace kyt::psyche {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// Given separately to the history lookup and to the role run, so the two together may take longer.
constexpr std::chrono::nanoseconds kEchoBound = 30s;
}

std::expected<void, std::string> run_echo_commune(const PsycheHost& host, std::optional<std::string_view> session_id,
                                                  EchoClearsError clears) {
  const std::string& id = host.endpoint_id;
  if (!host.commune_dir) return {};
  if (!host.manifest->read().session.echo_commune) {
    // Keyed by endpoint id, so one endpoint's warning does not silence another's.
    warn_once(fmt::format("echo-role:{}", id),
              fmt::format("ECHO_ROLE_ABSENT:{}: manifest declares no [session.echo_commune] role \u2014 "
                          "commune-sync skipped (the role is optional)",
                          id));
    return {};
  }
  std::optional<std::string> cwd;
  // Without a recorded cwd a relative commune dir cannot be resolved and the run is skipped below.
  if (auto info = store::read_info_json(store::perch_dir(id))) cwd = info->cwd;
  auto folder = resolve_drop_dir(host.commune_dir, cwd);
  if (!folder) {
    warn_once(fmt::format("echo:{}", id),
              fmt::format("ECHO_COMMUNE_SKIP:{}: relative commune dir {} has no endpoint cwd to resolve against "
                          "\u2014 echo commune skipped until bind records a cwd",
                          id, host.commune_dir->string()));
    return {};
  }
  std::vector<std::string> history;
  if (auto section = host.manifest->read().history) {
    // A failed lookup is not fatal: the role then runs with an empty history.
    if (auto lines = runtime::locate_history(*section, base_role_substitutions(host, session_id), id, std::nullopt,
                                             kEchoBound)) {
      history = std::move(*lines);
    }
  }
  RoleRunner runner = read_shared_snapshot(host);
  if (cwd) runner = runner.with_cwd(*cwd);
  auto ran = run_echo_commune_role(runner, id, base_role_substitutions(host, session_id), history, *folder,
                                   kEchoBound);
  if (!ran) return std::unexpected(ran.error().to_string());
  // Reached only after a successful run, so the skips above leave a recorded host error standing.
  if (clears == EchoClearsError::Yes) clear_psyche_host_error(id);
  return {};
}

}  // namespace kyt::psyche
