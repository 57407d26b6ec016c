#pragma once
// `kyt api …`: the commands a harness adapter's hooks and shell programs
// call. Each call is one short process: the dispatcher makes sure the daemon
// runs (only warning when it cannot), loads the adapter contract from
// --manifest / --adapter, authenticates the caller where the command acts
// on a perch, runs the one handler and exits with its status.
//
// Outcome lines go to standard error; standard output carries only what a
// hook reads (event markup, a bare worker id, JSON, context or hint text,
// drive frames and tunnel bytes).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/api_args.h"
#include "kyt-runtime/manifest.h"

namespace kyt::cli {

// The adapter contract of one call, built by the dispatcher before the
// handler runs and lent to it.
struct AdapterContract {
  std::optional<runtime::Manifest> manifest;
  std::optional<std::filesystem::path> adapter_dir;
};

// Runs one api call; its exit status.
int dispatch_api_command(const ApiArgs& args);

// ---- handlers (each returns the exit status) ----

// seed and bind (api/bind.cpp).
int cmd_api_seed(std::uint32_t pid, std::string_view session_id);
int cmd_api_bind(const ApiCommand::Bind& args, const std::optional<std::string>& adapter,
                 const std::optional<runtime::Manifest>& manifest);

// listen (api/listen.cpp); does not return while relaying.
int cmd_api_listen(const ApiCommand::Listen& args, const std::optional<std::string>& adapter,
                   const std::optional<runtime::Manifest>& manifest);

// state, echo-gate, poll (api/turn.cpp).
int set_turn_state(std::string_view id, std::string_view state, bool no_gate);
int set_echo_gate(std::string_view id, std::string_view action);
int poll_perch_messages(std::string_view id, bool include_deferred, const std::optional<runtime::Manifest>& manifest);
int cmd_api_poll_link(std::string_view id, std::string_view link_token);

// workers (api/workers.cpp).
int start_worker_perch(std::string_view parent, const std::optional<std::string>& agent_id,
                       const std::optional<std::string>& agent_type, const std::optional<std::string>& session_id);
int stop_worker_perch(std::string_view id);
int drain_worker_perch(std::string_view id, bool wide_window);
// The folders of the live child perches of `id` (workers and other nested
// endpoints): folders under <perch>/nested with a readable info.json and a
// ready marker, in listing order; "cannot read <folder>: <OS error>" when
// the nested folder cannot be listed (a child there may be live).
std::expected<std::vector<std::filesystem::path>, std::string> live_nested_children(std::string_view id);

// boundaries and shutdown (api/session.cpp).
int rebind_perch_session(std::string_view id, std::string_view mode, std::string_view new_session);
int end_perch_session(std::string_view id, bool erase);
int cmd_api_shutdown(std::string_view id, const AuthFlags& auth, const AdapterContract& contract);
int cmd_api_owner_shutdown(std::string_view id, std::string_view link_token);

// records written and read by hooks (api/records.cpp).
int report_presence(std::string_view id);
int report_driven_by(std::string_view id);
int print_capability(const AdapterContract& contract);
int log_history(std::string_view id);
int log_digest_entry(std::string_view id);
int print_endpoint_info(const std::optional<std::string>& id);

// shell-side calls (api/shell.cpp).
int emit_sensory(std::string_view id, std::string_view type, std::string_view payload, std::string_view link_token);
int poll_drive_frame(std::string_view id, std::string_view link_token);
int run_tunnel(std::string_view id, std::string_view direction, std::string_view link_token);

// resume context and hints (api/context.cpp).
int print_resume_context(std::string_view id, const std::optional<runtime::Manifest>& manifest);
int print_hint(const AdapterContract& contract, std::string_view session_id);
// The id a hint is remembered by in a session's "hints-seen": 16 hex digits
// of SipHash-1-3 (zero keys) over the keyword count (64-bit little-endian),
// each keyword and the text followed by 0xFF, and the regex flag byte.
std::string hint_id(const runtime::Hint& hint);

// Re-surfaces an endpoint's missed notifications when it comes online
// (api/resurface.cpp): queues its shell context message, delivers the
// open notifications it has not seen, and, with a manifest that declares a
// notif role, starts that role once per notification surfaced. Prints its
// own lines; never fails its caller.
void resurface_notifications(std::string_view id, const std::optional<runtime::Manifest>& manifest);

}  // namespace kyt::cli
