// `api state`, `api echo-gate` and `api poll`: the harness's turn state, the
// echo gate, and the hook channel that drains a perch's messages (or, with
// --link, a shell's queued frames).
//
// A drained row is marked delivered only after it was written to standard
// output: rows are claimed first and marked one by one once printed, so a
// poll killed between taking and printing loses nothing.
#include <algorithm>

#include <fmt/format.h>

#include "kyt-delivery/agent_registration.h"
#include "kyt-delivery/endpoint_injection.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-shell/link_token.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/spool.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// Whether the hook channel may carry messages now: the manifest's inject
// list for the turn state (idle or activity), pty dropped; an empty or
// absent list means hook.
bool hook_accepted(const std::optional<runtime::Manifest>& manifest, bool idle) {
  if (!manifest || !manifest->inject) return true;
  std::vector<runtime::InjectMethod> methods = idle ? manifest->inject->idle : manifest->inject->activity;
  std::erase(methods, runtime::InjectMethod::pty);
  if (methods.empty()) return true;
  return std::find(methods.begin(), methods.end(), runtime::InjectMethod::hook) != methods.end();
}

}  // namespace

int set_turn_state(std::string_view id, std::string_view state, bool no_gate) {
  const fs::path perch = store::perch_dir(id);
  if (state == "idle") {
    if (auto w = write_marker(perch / ".idle"); !w) {
      api_line(fmt::format("STATE_FAIL:{}: {}", id, w.error().message()));
      return 1;
    }
    std::string_view suffix = " (no-gate)";
    if (!no_gate) {
      (void)write_marker(perch / ".more-done");
      suffix = " (gate-armed)";
    }
    api_line(fmt::format("IDLE:{}{}", id, suffix));
    if (daemon::probe_daemon()) (void)daemon::drain_spool_to_endpoint(id, store::ulkery_dir());
    return 0;
  }
  if (state == "busy") {
    (void)remove_marker(perch / ".idle");
    api_line(fmt::format("BUSY:{}", id));
    return 0;
  }
  api_line(fmt::format("USAGE: state must be busy|idle, got {}", shown(state)));
  return 1;
}

int set_echo_gate(std::string_view id, std::string_view action) {
  const fs::path gate = store::perch_dir(id) / ".more-done";
  if (action == "set") {
    if (auto w = write_marker(gate); !w) {
      api_line(fmt::format("ECHO_GATE_FAIL:{}: {}", id, w.error().message()));
      return 1;
    }
    api_line(fmt::format("ECHO_GATE_SET:{}", id));
    return 0;
  }
  if (action == "clear") {
    (void)remove_marker(gate);
    api_line(fmt::format("ECHO_GATE_CLEAR:{}", id));
    return 0;
  }
  api_line(fmt::format("USAGE: echo-gate must be set|clear, got {}", shown(action)));
  return 1;
}

int poll_perch_messages(std::string_view id, bool include_deferred, const std::optional<runtime::Manifest>& manifest) {
  if (!hook_accepted(manifest, store::perch_is_idle(id))) return 0;
  const fs::path perch = store::perch_dir(id);
  const bool wide = include_deferred && !daemon::is_endpoint_resting(perch);
  auto rows = store::Spool::claim_for_window(perch, wide);
  if (rows) print_claimed_events(perch, *rows);
  return 0;
}

int cmd_api_poll_link(std::string_view id, std::string_view link_token) {
  const fs::path root = store::ulkery_dir();
  auto link = shell::authenticate_shell_link(root, link_token);
  if (!link) {
    api_line(fmt::format("AUTH_REFUSED:{}: no instance holds this link token", shown(id)));
    return 1;
  }
  const auto& [owner, name] = *link;
  if (name != id) {
    api_line(fmt::format("AUTH_REFUSED:{}: the link token belongs to {}", shown(id), shown(name)));
    return 1;
  }
  const fs::path folder = store::shell_dir(root, owner, name);
  auto rows = store::Spool::claim_pending(folder, {});
  if (rows) {
    daemon::show_claimed_rows(folder, *rows, store::TakeLeg::HookPoll,
                              [](const store::TakenRow& row) { return write_stdout(row.body + "\n"); });
  }
  return 0;
}

}  // namespace kyt::cli
