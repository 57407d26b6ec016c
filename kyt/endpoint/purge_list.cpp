#include "kyt/endpoint/purge_list.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/hosted_session_end.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-context/context_fork.h"
#include "kyt-context/context_store.h"
#include "kyt-identity/access_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-shell/owner_shells_end.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/recent_projects.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// A program hosted here would run on with no record left to reach it by
// (a stopped endpoint's too): it ends before the records go.
std::optional<std::string> end_session(PurgeRun& run) {
  if (end_hosted_session(run.id, SessionEnd::ForGood)) return std::nullopt;
  return std::string();  // its SESSION_END_FAIL line said why
}

// Each shell is torn down as `kyt shell teardown` does; a program (or a
// waker's watcher) that does not end keeps the purge from going on.
std::optional<std::string> end_shells(PurgeRun& run) {
  const fs::path adapters_dir = store::adapters_dir();
  const auto adapters = runtime::load_registered_adapters(adapters_dir);
  if (!adapters)
    return fmt::format("ERROR: '{}' not purged: {}", run.id, proto::terminal_safe_line(adapters.error().to_string()));
  const std::vector<std::string> running = shell::end_owner_shells(store::ulkery_dir(), run.id, *adapters, adapters_dir);
  if (running.empty()) return std::nullopt;
  return fmt::format("ERROR: '{}' not purged: {} \u2014 end it, then run `kyt endpoint purge {} --yes` again", run.id,
                     shell::running_shells_text(running), run.id);
}

std::optional<std::string> remove_context(PurgeRun& run) {
  if (auto ctx = context::context_store_root()) {
    if (auto purged = context::purge_agent_context(*ctx, run.id); !purged)
      print_err(fmt::format("WARN: context remove failed for '{}': {}\n", run.id, purged.error().message()));
  }
  return std::nullopt;
}

// The listener row goes before the ready marker: a listener still running
// ends once both are gone, and takes nothing (nor writes its spool back)
// in between.
std::optional<std::string> remove_listener_row(PurgeRun& run) {
  (void)store::AgentRegistry::remove(run.id, store::ulkery_dir());
  return std::nullopt;
}

std::optional<std::string> remove_ready_marker(PurgeRun& run) {
  (void)store::remove_file_ok(store::ready_marker_path(run.id));
  return std::nullopt;
}

std::optional<std::string> remove_recent_projects(PurgeRun& run) {
  store::forget_recent_projects(store::data_home(), run.id);
  return std::nullopt;
}

std::optional<std::string> remove_access(PurgeRun& run) {
  (void)store::AccessStore::update([&](store::AccessStore& s) { return s.remove(run.id); });
  return std::nullopt;
}

std::optional<std::string> remove_visibility(PurgeRun& run) {
  (void)store::VisibilityStore::update([&](store::VisibilityStore& s) { return s.forget_endpoint(run.id); });
  return std::nullopt;
}

std::optional<std::string> remove_perch_tree(PurgeRun& run) {
  // remove_all takes a symbolic link away without following it.
  std::error_code ec;
  if (fs::symlink_status(run.perch, ec).type() == fs::file_type::not_found) return std::nullopt;
  // A process that lets go of the perch as it goes (a listener closing its
  // spool takes the database's side files away; a record writer's file
  // comes and goes) can make one walk meet a file that vanished or a folder
  // that gained one: the walk is made again.
  for (int walk = 0; walk < 5; ++walk) {
    ec.clear();
    fs::remove_all(run.perch, ec);
    const bool moving = ec == std::errc::no_such_file_or_directory || ec == std::errc::directory_not_empty;
    if (!moving) break;
    std::error_code gone;
    if (fs::symlink_status(run.perch, gone).type() == fs::file_type::not_found) {
      ec.clear();
      break;
    }
  }
  if (!ec) return std::nullopt;
  return fmt::format("ERROR: failed to remove the perch tree for '{}': {}", run.id, ec.message());
}

// Nothing of the id is left, its turn's file neither.
std::optional<std::string> remove_turn_lock(PurgeRun& run) {
  if (run.turn) run.turn->remove();
  return std::nullopt;
}

constexpr std::array kItems{
    PurgeItem{"hosted session", false, end_session},
    PurgeItem{"shells, their programs and wakers", false, end_shells},
    PurgeItem{"context tree", false, remove_context},
    PurgeItem{"listener row", true, remove_listener_row},
    PurgeItem{"ready marker", true, remove_ready_marker},
    PurgeItem{"recent-projects list", true, remove_recent_projects},
    PurgeItem{"access entries", true, remove_access},
    PurgeItem{"visibility entries", true, remove_visibility},
    PurgeItem{"perch tree", true, remove_perch_tree},
    PurgeItem{"turns lock", true, remove_turn_lock},
};

}  // namespace

std::span<const PurgeItem> purge_items() { return kItems; }

std::optional<std::string> purge_endpoint_records(const std::string& id, const fs::path& perch) {
  PurgeRun run{id, perch, std::nullopt};
  for (const PurgeItem& item : purge_items()) {
    if (item.in_turn && !run.turn) {
      if (auto t = store::take_endpoint_turn(id)) run.turn.emplace(std::move(*t));
    }
    if (auto failed = item.remove(run)) return failed;
  }
  return std::nullopt;
}

}  // namespace kyt::cli
