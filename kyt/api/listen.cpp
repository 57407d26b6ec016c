// `api listen`: take the seed the harness left, bind its session to the
// perch, then relay every message for the endpoint to standard output as
// event markup until the harness process is gone.
//
// A message leaves the spool only once it was printed: the relay claims the
// rows it is about to print and marks each taken after writing it, so a
// listener killed in between loses nothing (its claims go back to pending).
// A live frame is acknowledged to its sender only after it was printed; a
// sender that gave up stores the message, and the printed copy is settled
// against the stored one, so each message is printed once.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "kyt-cli/api_bind.h"
#include "kyt-cli/hosted_caller.h"
#include "kyt-cli/message_io.h"
#include "kyt-codec/utf8.h"
#include "kyt-delivery/agent_registration.h"
#include "kyt-delivery/listen_handle.h"
#include "kyt-delivery/listen_relay.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/seed_client.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-remote/cli_watchers.h"
#include "kyt-runtime/active_profile_resolve.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/digest_source.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/perch_store.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace {

// Prints one message (EVENT-PART lines when long) and notes it in the
// digest log; false when standard output refused it.
bool relay_message(std::string_view id, std::string_view from, std::string_view body) {
  std::string all;
  for (const std::string& line : message_event_lines(from, body)) {
    all += line;
    all += '\n';
  }
  if (!write_stdout(all)) return false;
  runtime::append_digest_log_entry(id, "ulk_message", message_event(from, body));
  return true;
}

// The relay's printer of one message.
daemon::RelayShow show_for(const daemon::ListenHandle& h) {
  return [&h](std::string_view from, std::string_view body) { return relay_message(h.id, from, body); };
}

// One receive cycle: the spool, at most one live frame within the poll
// time, then the spool again.
void relay_cycle_once(daemon::ListenHandle& h) {
  const auto show = show_for(h);
  daemon::relay_spool_backlog(h, show);
  if (auto frame = h.listener.accept_one_frame()) {
    if (show(frame->message().from, frame->message().body)) frame->acknowledge();
  }
  daemon::settle_abandoned_frames(h.listener, h.perch);
  daemon::relay_spool_backlog(h, show);
}

// Relays until the process ends.
// Relays until the endpoint is stopped.
int relay_loop(daemon::ListenHandle& h) {
  daemon::ListenRelay relay(h, show_for(h));
  while (relay.round()) {
  }
  api_line(fmt::format("LISTEN_STOPPED:{} (the endpoint was stopped; what comes stays queued until it listens "
                       "again)",
                       h.id));
  return 0;
}

// The adapter to use: --adapter as typed, else the adapter of the hosted
// program this listener runs under, else the registered adapter that hosts
// the anchor process, else (with --manifest) the adapter the manifest names
// when it is registered, or none; the error text when nothing gives one.
std::expected<std::string, std::string> chosen_adapter(const std::optional<std::string>& adapter,
                                                       const std::optional<HostedCaller>& hosted, std::uint32_t anchor,
                                                       const std::optional<runtime::Manifest>& manifest) {
  if (adapter) return *adapter;
  if (hosted) return hosted->adapter.value_or(std::string());
  auto resolved = runtime::resolve_active_adapter(store::adapters_dir(), anchor);
  if (resolved) return std::move(*resolved);
  if (manifest) {
    const std::string& name = manifest->adapter.name;
    if (!name.empty() && runtime::load_adapter(store::adapters_dir(), name)) return name;
    return std::string();
  }
  return std::unexpected(resolved.error().to_string());
}

// The seed of a hosted program's session: the program as the anchor, run
// from here.
proto::Seed hosted_seed(const HostedCaller& hosted) {
  proto::Seed seed;
  seed.parent_pid = hosted.program_pid;
  seed.session_id = hosted.session_id;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (!ec) seed.cwd = proto::utf8_lossy(cwd.string());
  seed.created = unix_secs_text();
  return seed;
}

}  // namespace

int cmd_api_listen(const ApiCommand::Listen& args, const std::optional<std::string>& adapter,
                   const std::optional<runtime::Manifest>& contract_manifest) {
  const std::string& id = args.id;
  if (auto valid = proto::validate_endpoint_id(id); !valid) {
    api_line(fmt::format("INVALID_ID:{}: {}", shown(id), valid.error().message()));
    return 1;
  }
  std::optional<std::uint32_t> anchor = args.parent_pid;
  if (!anchor) anchor = platform::parent_pid();
  if (!anchor) {
    api_line("NO_PARENT_PID: could not resolve the parent pid anchor");
    return 1;
  }
  // Inside a program kyt hosts for this endpoint, kyt knows the session:
  // no seed is needed (a seed its harness left still comes first).
  const std::optional<HostedCaller> hosted = args.parent_pid ? std::nullopt : hosted_caller(id);
  auto chosen = chosen_adapter(adapter, hosted, *anchor, contract_manifest);
  if (!chosen) {
    api_line(fmt::format("ADAPTER_UNRESOLVED:{}: {}", id, chosen.error()));
    return 1;
  }
  std::optional<runtime::Manifest> manifest = contract_manifest;
  if (!manifest && !chosen->empty()) {
    if (auto loaded = runtime::load_adapter(store::adapters_dir(), *chosen)) manifest = std::move(loaded->manifest);
  }

  if (auto up = daemon::ensure_daemon(); !up) {
    print_bind_error(BindError{BindError::Io{"daemon unavailable: " + up.error().text()}});
    return 1;
  }
  auto socket = proto::seed_socket_name();
  if (!socket) {
    print_bind_error(BindError{BindError::Io{socket.error().message()}});
    return 1;
  }
  auto taken = daemon::seed_take(daemon::SocketAddr(*socket), *anchor);
  if (!taken) {
    print_bind_error(BindError{BindError::Io{taken.error().text()}});
    return 1;
  }
  // A shell runs its last command in its own place (`bash -c '...; kyt api
  // listen <id>'`, `exec kyt api listen <id>`): the seed it filed under `$$`
  // is then filed under this very process.
  if (!*taken && !args.parent_pid) {
    taken = daemon::seed_take(daemon::SocketAddr(*socket), own_pid());
    if (!taken) {
      print_bind_error(BindError{BindError::Io{taken.error().text()}});
      return 1;
    }
  }
  if (!*taken && hosted) *taken = hosted_seed(*hosted);
  if (!*taken) {
    print_bind_error(BindError{BindError::NoSeed{*anchor}});
    return 1;
  }
  const proto::Seed& seed = **taken;
  if (seed.session_id.empty()) {
    print_bind_error(BindError{BindError::EmptySession{}});
    return 1;
  }
  if (!platform::pid_alive(seed.parent_pid)) {
    print_bind_error(BindError{BindError::StaleSeed{seed.parent_pid}});
    return 1;
  }

  BindRequest req;
  req.id = id;
  req.session_id = seed.session_id;
  req.anchor_pid = seed.parent_pid;
  if (!chosen->empty()) req.adapter = *chosen;
  req.subnet = args.subnet;
  req.endpoint_type = "live_agent";
  req.controllable = false;
  req.cwd = seed.cwd;
  // The bind and the listener's registration hold the id's turn: a purge
  // or stop is wholly before them or takes the listener after them.
  std::optional<store::EndpointTurn> turn;
  if (store::create_dir_all(store::ulkery_dir())) {
    if (auto t = store::take_endpoint_turn(id)) turn.emplace(std::move(*t));
  }
  auto token = bind_perch(req);
  if (!token) {
    print_bind_error(token.error());
    return 1;
  }
  api_line(fmt::format("BOUND:{} token={}", id, *token));

  const auto perch = store::perch_dir(id);
  auto handle = daemon::open_api_listen_handle(id, perch);
  turn.reset();
  if (!handle) {
    api_line(fmt::format("LISTEN_FAIL:{}: {}", id, handle.error().message()));
    return 1;
  }
  if (manifest && manifest->session.psyche_init) {
    if (auto online = store::set_info_status(perch, "online"); !online)
      api_line(fmt::format("LIVE_ONLINE_FAIL:{}: {}", id, online.error().message()));
  }
  api_line("READY:" + id);
  resurface_notifications(id, manifest);

  if (args.once) {
    relay_cycle_once(*handle);
    // Acknowledged frames are settled before the listener goes.
    handle->listener.await_verdicts(std::chrono::seconds(1));
    daemon::settle_abandoned_frames(handle->listener, perch);
    return 0;
  }
  // The listener lives as long as the process its seed names.
  const std::uint32_t anchor_pid = seed.parent_pid;
  if (!platform::start_detached_thread([id, anchor_pid] {
        remote::listen_parent_watchdog(id, anchor_pid, remote::default_watchdog_deps(anchor_pid));
      })) {
    api_line("failed to spawn thread");
    return 101;
  }
  return relay_loop(*handle);
}

}  // namespace kyt::cli
