// `api boundary`, `session-end`, `shutdown` and `owner-shutdown`: a perch
// rebound to a new session, a session ended (softly, or erased), a live
// agent signed off, and an owner suspended by one of its shells.
#include <fmt/format.h>

#include "kyt-brain/psyche_signoff.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/node_key.h"
#include "kyt-shell/capability_gate.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-shell/link_token.h"
#include "kyt-shell/owner_shells_end.h"
#include "kyt-store/home_door.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/session_log.h"
#include "kyt-store/time_texts.h"
#include "kyt-store/worker_ids.h"
#include "kyt/api/auth.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// The perch is still held by a listener: its status says online or
// unbound, or, without a readable status, the recorded process runs.
bool perch_still_claimed(std::string_view id, std::uint32_t pid) {
  // A status that can be read decides alone; the process check runs only when there is none. A
  // perch with any other status therefore counts as given up, even while its recorded process
  // still runs.
  if (auto status = store::read_info_status(store::perch_dir(id))) return *status == "online" || *status == "unbound";
  // A pid of 0 means no process to ask about, so it answers false before the probe.
  return pid != 0 && platform::pid_alive(pid);
}

// Fields of the perch record that the session log entry needs, copied out while the lock is held
// so the caller need not read the record a second time.
struct Rebound {
  std::optional<std::string> cwd;
  std::optional<std::string> adapter;
};

// Reads, changes and writes the record under one info lock, held until return, so another writer
// that takes the same lock cannot slip in between and have its change overwritten. Only the
// session id is changed. Lock and write errors pass through as they are, while a failed read is
// reported as info_unreadable().
store::StoreResult<Rebound> rewrite_session(const fs::path& perch, std::string_view new_session) {
  auto lock = store::lock_info(perch);
  if (!lock) return std::unexpected(lock.error());
  auto info = store::read_info_json(perch);
  if (!info) return std::unexpected(info_unreadable());
  info->session_id = std::string(new_session);
  if (auto w = store::InfoJson::write(perch, *info); !w) return std::unexpected(w.error());
  return Rebound{info->cwd, info->adapter};
}

}  // namespace

// The record rewrite comes first and is the only step after the argument check whose failure ends
// the call. The ready marker, the online status and the log entry follow it with their results
// ignored, so the perch is announced as ready only once its record names the new session.
int rebind_perch_session(std::string_view id, std::string_view mode, std::string_view new_session) {
  // Checked before the perch is touched, since an empty id would otherwise replace the recorded
  // session.
  if (new_session.empty()) {
    api_line("USAGE: boundary requires a non-empty --to-session-id");
    return 1;
  }
  const fs::path perch = store::perch_dir(id);
  auto rebound = rewrite_session(perch, new_session);
  if (!rebound) {
    // A perch that does not exist gets its own line, so a caller can tell it from a record that
    // could not be locked, read or written.
    if (rebound.error().is_not_found())
      api_line(fmt::format("NO_ENDPOINT:{} has no perch to rebind", id));
    else
      api_line(fmt::format("BOUNDARY_FAIL:{}: {}", id, rebound.error().message()));
    return 1;
  }
  (void)write_marker(perch / "ready");
  (void)store::set_info_status(perch, "online");
  // The history entry takes its folder and adapter from the record as it stood under the lock, not
  // from this command's own surroundings.
  store::SessionEntry entry;
  entry.ts = store::utc_now_text();
  entry.session_id = std::string(new_session);
  // Only the exact word "compact" selects Compact. Any other mode is logged as Clear, while the
  // printed line shows the mode as it was given.
  entry.trigger = mode == "compact" ? store::SessionTrigger::Compact : store::SessionTrigger::Clear;
  entry.cwd = rebound->cwd;
  entry.adapter = rebound->adapter;
  (void)store::append_session_entry(perch, std::move(entry));
  api_line(fmt::format("BOUNDARY:{}:{} -> {}", mode, id, shown(new_session)));
  // Without a manifest the call queues the shell context and reports what surfaced, but returns
  // before it would launch a role. A boundary therefore starts no notification command.
  resurface_notifications(id, std::nullopt);
  return 0;
}

// The soft way drops the ready marker and perhaps the registry row, and returns 0. The erasing way
// passes its guards in order: live children, adapters, running shells. Only then do the registry
// row and the folder go, so a guard that returns 1 leaves the folder in place.
int end_perch_session(std::string_view id, bool erase) {
  const fs::path ulkery = store::ulkery_dir();
  const fs::path perch = store::perch_dir(id);
  if (!erase) {
    (void)remove_marker(perch / "ready");
    const auto pid = store::AgentRegistry::pid_of(id, ulkery);
    // The row stays while a listener still holds the perch. A recorded pid with status "unbound"
    // keeps it; the same pid with a status outside the two claimed ones loses it, as does a row
    // without a pid.
    if (!(pid && perch_still_claimed(id, *pid))) (void)store::AgentRegistry::remove(id, ulkery);
    api_line(fmt::format("SESSION_END:{} (soft; spool + history preserved)", id));
    return 0;
  }
  (void)store::sweep_nested_children_in_home(id, true, 86400, store::unix_seconds_now());
  // Children that cannot be listed may be live: nothing is erased.
  const auto live = live_nested_children(id);
  if (!live) {
    api_line(fmt::format("SESSION_END_FAIL:{}: {}", id, proto::terminal_safe_line(live.error())));
    return 1;
  }
  // Children live in folders below this perch, so removing the tree would take them along. The
  // call falls back to dropping the parent's own ready marker and lists the children that stand in
  // the way.
  if (!live->empty()) {
    (void)remove_marker(perch / "ready");
    api_line(
        fmt::format("CASCADE_GUARD:{} hosts {} live child perch(es) — soft-cleaned, not erased:", id, live->size()));
    for (const fs::path& child : *live) api_line("  " + child.string());
    return 1;
  }
  // A shell's program would run on with its folder gone: each shell ends
  // first, as a purge ends them, and one whose program does not end keeps
  // the perch.
  const fs::path adapters_dir = store::adapters_dir();
  // Ending the shells needs the adapter list, so a list that cannot be read stops the erase before
  // a shell is asked to end.
  const auto adapters = runtime::load_registered_adapters(adapters_dir);
  if (!adapters) {
    api_line(fmt::format("SESSION_END_FAIL:{}: {}", id, proto::terminal_safe_line(adapters.error().to_string())));
    return 1;
  }
  // The result names the shells whose programs still run. One name is enough to keep the registry
  // row and the folder, though other shells may have ended by then.
  const std::vector<std::string> running = shell::end_owner_shells(ulkery, id, *adapters, adapters_dir);
  if (!running.empty()) {
    api_line(fmt::format("SESSION_END_FAIL:{}: {}", id, proto::terminal_safe_line(shell::running_shells_text(running))));
    return 1;
  }
  (void)store::AgentRegistry::remove(id, ulkery);
  // Removed folder by folder without following a link: nothing outside the
  // perch folder is touched.
  if (auto removed = store::remove_home_tree(perch); !removed) {
    // A plain system error is shown in the platform's words; a link error keeps its own message,
    // as does an error without a system number. The registry row is already gone when this is
    // printed.
    api_line(fmt::format("SESSION_END_FAIL:{}: {}", id,
                         removed.error().os_error != 0 && !store::is_link_error(removed.error())
                             ? platform::os_error_text(removed.error().os_error)
                             : removed.error().message()));
    return 1;
  }
  api_line(fmt::format("SESSION_END:{} (erased)", id));
  return 0;
}

// The credential is settled before the manifest or adapter folder is used, and a refusal takes its
// exit code from refuse_perch().
int cmd_api_shutdown(std::string_view id, const AuthFlags& auth, const AdapterContract& contract) {
  const AuthDecision d = authorize_perch(id, resolve_auth_flags(auth.token, auth.session_id));
  if (d != AuthDecision::Accepted) return refuse_perch(id, d);
  std::optional<std::string> dir;
  if (contract.adapter_dir) dir = contract.adapter_dir->string();
  return brain::shutdown_live_agent(id, contract.manifest, dir);
}

// `id` names the shell that asks, not the endpoint that is suspended. The owner comes out of the
// link token, so a caller cannot pick another one. Token, name, node key and grant are checked in
// that order, and the owner's state changes only after the last.
int cmd_api_owner_shutdown(std::string_view id, std::string_view link_token) {
  auto link = shell::authenticate_shell_link(store::ulkery_dir(), link_token);
  if (!link) {
    api_line(fmt::format("OWNER_SHUTDOWN_REFUSED:{}: no instance holds this link token", shown(id)));
    return 1;
  }
  const auto& [owner, name] = *link;
  // A token that is real but belongs to another instance is refused too: the token of "b" used
  // with id "a" ends here.
  if (name != id) {
    api_line(fmt::format("OWNER_SHUTDOWN_REFUSED:{}: the link token belongs to {}", shown(id), shown(name)));
    return 1;
  }
  auto key = store::read_node_key();
  if (!key) {
    api_line(fmt::format("OWNER_SHUTDOWN_REFUSED:{}: no node identity — no grant can exist", shown(id)));
    return 1;
  }
  // The grant is looked up by shell name and this node's public key in hex, which is why a missing
  // key has already ended the call.
  const std::string node = proto::key_to_hex(key->verifying_key().bytes());
  // Anything but Allowed refuses, so an unclear verdict counts as a no.
  if (shell::gate_capability({"owner-shutdown", std::string(name), std::string(node), std::nullopt}) != shell::GateVerdict::Allowed) {
    api_line(fmt::format(
        "OWNER_SHUTDOWN_REFUSED:{}: can_shutdown not granted — the shell manifest's can_shutdown flag is the only "
        "authoring path (no escalation)",
        shown(id)));
    return 1;
  }
  // The result has two layers: an error means the change failed, and an empty value inside a
  // success means there was no change to make.
  auto edge = daemon::transition_endpoint_state(owner, proto::RestEvent::Suspend, daemon::unix_now_ms(), std::nullopt);
  if (!edge) {
    api_line(fmt::format("OWNER_SHUTDOWN_FAIL:{}: {}", owner, edge.error().message()));
    return 1;
  }
  // Already resting counts as success, so a shell that asks twice gets 0 both times.
  if (!*edge) {
    api_line(fmt::format("OWNER_SHUTDOWN_NOOP:{} (already resting)", owner));
    return 0;
  }
  api_line(fmt::format("OWNER_SHUTDOWN:{} by {} ({} -> {})", owner, name, daemon::rest_state_display((*edge)->from),
                       daemon::rest_state_display((*edge)->to)));
  return 0;
}

}  // namespace kyt::cli
