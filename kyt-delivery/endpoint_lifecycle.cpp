// Endpoint rest-state transitions: the decision table, its persistence under
// the perch lock, and the effects that follow an edge.
#include "kyt-store/home_door.h"
#include "kyt-delivery/endpoint_lifecycle.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-delivery/notif_resurface.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<std::optional<RestEdge>, DeliveryError>;

// The text contains proto::kNotHostedHere, so a caller can recognise this case by searching for
// that phrase. An invalid id, an absent record and an unreadable record share it.
std::string not_hosted() {
  return fmt::format("this endpoint {} — `kyt endpoint list` shows where it lives", proto::kNotHostedHere);
}

// A clock set before the epoch gives 0; cast to unsigned, a negative count would become a huge
// stamp.
std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The state the transition starts from: a live endpoint's recorded word
// (active when absent or unknown); a dead one is dormant when unbound, else
// suspended.
RestState effective_state(const fs::path& perch, const store::InfoJson& info) {
  // Liveness outranks the record: a dead, bound endpoint still recorded "active" starts from
  // suspended, so Suspend finds nothing to do while Wake yields Suspended to Active.
  if (store::perch_is_live(perch)) {
    if (info.rest_state) return store::parse_rest_state(*info.rest_state).value_or(RestState::Active);
    return RestState::Active;
  }
  return store::is_unbound(perch) ? RestState::Dormant : RestState::Suspended;
}

// The record's own threshold replaces the default even when it is 0, so 0 switches the rule off
// for that endpoint. With dormant_since_ms 1000 and a threshold of 500, the rule holds at 1500 but
// not at 1499.
bool idle_rule_holds(const store::InfoJson& info, std::uint64_t now_ms, std::optional<std::uint64_t> default_idle_ms) {
  const std::optional<std::uint64_t> threshold =
      info.auto_suspend_after_ms ? info.auto_suspend_after_ms : default_idle_ms;
  if (!threshold || *threshold == 0 || !info.dormant_since_ms) return false;
  // A clock that has gone back behind the stamp counts as no idle time; the unsigned subtraction
  // would otherwise wrap to a huge value and suspend at once.
  const std::uint64_t idle = now_ms > *info.dormant_since_ms ? now_ms - *info.dormant_since_ms : 0;
  return idle >= *threshold;
}

// No value means that the event changes nothing from this state, which callers treat as success.
// Detach and Shift act only on an active endpoint, so a late one cannot lift a suspended endpoint
// to dormant. IdleCheck alone looks at the record and the times.
std::optional<RestState> target_of(RestState from, RestEvent event, const store::InfoJson& info, std::uint64_t now_ms,
                                   std::optional<std::uint64_t> default_idle_ms) {
  switch (event) {
    case RestEvent::Detach:
    case RestEvent::Shift:
      if (from == RestState::Active) return RestState::Dormant;
      return std::nullopt;
    case RestEvent::Suspend:
      if (from == RestState::Suspended) return std::nullopt;
      return RestState::Suspended;
    case RestEvent::IdleCheck:
      if (from == RestState::Dormant && idle_rule_holds(info, now_ms, default_idle_ms)) return RestState::Suspended;
      return std::nullopt;
    case RestEvent::Wake:
      if (from == RestState::Active) return std::nullopt;
      return RestState::Active;
  }
  return std::nullopt;
}

// Reads the record, chooses the edge and persists it while holding the
// perch lock, so a racing transition decides from this one's result.
// `leaving_active` runs before the write of an edge out of active.
Result decide_and_persist(const fs::path& perch, RestEvent event, std::uint64_t idle_now_ms,
                          std::optional<std::uint64_t> default_idle_ms, std::uint64_t stamp_ms, bool persist,
                          const std::function<void()>& leaving_active) {
  // Asked before the lock is taken, so an id without a record here gets the not-hosted text and
  // not a lock error.
  if (!store::home_file_there(perch / "info.json")) return std::unexpected(not_hosted());
  auto lock = store::lock_info(perch);
  if (!lock) return std::unexpected("persist rest state: " + lock.error().message());
  // The record may have gone or changed while this call waited for the lock, so only this read
  // counts for the decision.
  auto info = store::read_info_json(perch);
  if (!info) return std::unexpected(not_hosted());
  const RestState from = effective_state(perch, *info);
  const std::optional<RestState> to = target_of(from, event, *info, idle_now_ms, default_idle_ms);
  if (!to) return std::nullopt;
  // A dry run ends here with nothing written. The lock is released on return, so the edge is a
  // forecast that another transition may overtake.
  if (!persist) return RestEdge{from, *to};
  // Called with the lock still held and before the write, so its effect stays even if the write
  // then fails.
  if (from == RestState::Active && leaving_active) leaving_active();
  info->rest_state = std::string(store::rest_state_text(*to));
  // Each edge that does not end in dormant clears the stamp, so a later idle check cannot count
  // from an earlier rest.
  info->dormant_since_ms = *to == RestState::Dormant ? std::optional(stamp_ms) : std::nullopt;
  if (auto written = store::InfoJson::write(perch, *info); !written)
    return std::unexpected("persist rest state: " + written.error().message());
  return RestEdge{from, *to};
}

}  // namespace

std::optional<std::string> rest_state_at_bind(const std::optional<std::string>& prior, bool prior_live) {
  // A word that does not parse compares unequal to Suspended and is passed on as it stands, as is
  // an absent one.
  if (!prior_live && prior && store::parse_rest_state(*prior) == RestState::Suspended)
    return std::string(store::rest_state_text(RestState::Active));
  return prior;
}

std::string_view rest_state_display(RestState s) {
  switch (s) {
    case RestState::Active: return "Active";
    case RestState::Dormant: return "Dormant";
    case RestState::Suspended: return "Suspended";
  }
  // Reached only by a value outside the three enumerators.
  return "Active";
}

// Returning no warnings makes the base class usable by itself as the host that does nothing.
std::vector<std::string> ShellTransitionHost::apply_shell_transition(const fs::path&, std::string_view,
                                                                     const std::vector<runtime::LoadedAdapter>&,
                                                                     const fs::path&, bool, bool) {
  return {};
}

namespace {
// Built on first use and kept until the process exits, so references handed out stay valid across
// calls.
ShellTransitionHost& no_op_shell_host() {
  static ShellTransitionHost host;
  return host;
}
// Null until a host is installed. The atomic covers the pointer alone; a host called from several
// threads needs its own locking.
std::atomic<ShellTransitionHost*> installed_shell_host{nullptr};
}  // namespace

// As a default argument this is evaluated at each call, so a transition picks up a host installed
// since the last one. A LocalEndpointLifecycle instead keeps the host it found when it was
// constructed.
ShellTransitionHost& default_shell_host() {
  ShellTransitionHost* host = installed_shell_host.load();
  return host ? *host : no_op_shell_host();
}

// Only the address is kept; ownership stays with the caller.
void set_default_shell_host(ShellTransitionHost& host) { installed_shell_host.store(&host); }

Result transition_endpoint_state(std::string_view endpoint_id, RestEvent event, std::uint64_t now_ms,
                                 std::optional<std::uint64_t> default_idle_ms, ShellTransitionHost& shells) {
  // Ids come from peers too: only a valid id may become a path.
  if (!proto::validate_endpoint_id(endpoint_id)) return std::unexpected(not_hosted());
  const fs::path perch = store::perch_dir(endpoint_id);
  // Two times go in: `now_ms` measures idleness, while the dormant stamp comes from this machine's
  // clock. The perch lock is released when this returns, so the effects below run without it.
  auto edge = decide_and_persist(perch, event, now_ms, default_idle_ms, unix_now_ms(), true,
                                 [&] { write_more_done_marker(endpoint_id); });
  // An error and an absent edge both leave here, so neither causes effects.
  if (!edge || !*edge) return edge;
  if ((*edge)->to == RestState::Active) touch_sync_pull_now(endpoint_id);
  cascade_shells_on_transition(endpoint_id, **edge, shells);
  // Every edge is advertised, including one to dormant, which the shell cascade ignores.
  store::touch_advertise_now();
  return edge;
}

Result transition_endpoint_state_with_echo(const fs::path& perch, RestEvent event, std::uint64_t idle_now_ms,
                                           std::optional<std::uint64_t> default_idle_ms, std::uint64_t stamp_ms,
                                           const EchoCommune& echo) {
  // The echo runs a role and may itself update info.json, so it runs
  // outside the perch lock; the edge is then chosen afresh under the lock.
  auto planned = decide_and_persist(perch, event, idle_now_ms, default_idle_ms, stamp_ms, false, {});
  // When no edge is planned the echo is not run at all.
  if (!planned || !*planned) return planned;
  std::optional<std::string> echo_error;
  if ((*planned)->from == RestState::Active) {
    // The failure is kept and not returned, because the state must still be persisted below.
    if (auto ran = echo(std::nullopt); !ran) echo_error = ran.error().message();
  }
  // Starts from the record as the echo and other processes have left it, so the result may differ
  // from the plan or be no edge.
  auto edge = decide_and_persist(perch, event, idle_now_ms, default_idle_ms, stamp_ms, true, {});
  if (!edge || !*edge) return edge;
  // The perch directory's name serves as the endpoint id.
  if ((*edge)->to == RestState::Active) touch_sync_pull_now(perch.filename().string());
  if (echo_error) return std::unexpected("transition echo failed (state persisted): " + *echo_error);
  return edge;
}

// At most one of the two flags is set. An edge from active to dormant sets neither and leaves the
// shells alone, so the adapters are not even loaded.
void cascade_shells_on_transition(std::string_view owner, const RestEdge& edge, ShellTransitionHost& shells) {
  const bool wake = edge.to == RestState::Active && edge.from != RestState::Active;
  const bool suspend = edge.to == RestState::Suspended;
  if (!wake && !suspend) return;
  const fs::path adapters_dir = store::adapters_dir();
  const auto adapters = runtime::load_registered_adapters(adapters_dir);
  // The new state is already on disk by now, so a failed load can only be reported, not undo the
  // transition.
  if (!adapters) {
    (void)platform::write_stderr(fmt::format("SHELL_CASCADE_WARN:{}: {}\n", proto::terminal_safe_line(owner),
                                             proto::terminal_safe_line(adapters.error().to_string())));
    return;
  }
  // Owner and warning pass through terminal_safe_line because they are printed raw to standard
  // error.
  for (const std::string& warning :
       shells.apply_shell_transition(store::ulkery_dir(), owner, *adapters, adapters_dir, suspend, wake)) {
    (void)platform::write_stderr(fmt::format("SHELL_CASCADE_WARN:{}: {}\n", proto::terminal_safe_line(owner),
                                             proto::terminal_safe_line(warning)));
  }
}

void touch_sync_pull_now(std::string_view endpoint_id) {
  // If the store cannot be opened, re-surfacing is skipped but the nudge below is still made.
  if (auto notifs = store::NotifStore::open()) {
    (void)resurface_notifications(*notifs, endpoint_id, load_subnet_view(), store::ulkery_dir(), unix_now_ms(),
                                  kResurfaceWindowMs);
  }
  store::touch_sync_pull_now_file();
}

void write_more_done_marker(std::string_view endpoint_id) {
  const fs::path marker = store::more_done_marker_path(endpoint_id);
  (void)store::create_dir_all(marker.parent_path());
  (void)store::write_file_atomic(marker, "", false);
}

// Liveness is not consulted, unlike in effective_state: this reports what is recorded, and an
// unknown word gives nothing here where a transition would take a live endpoint as active.
std::optional<EndpointRestInfo> read_endpoint_state(const fs::path& perch) {
  auto info = store::read_info_json(perch);
  if (!info || !info->rest_state) return std::nullopt;
  auto state = store::parse_rest_state(*info->rest_state);
  if (!state) return std::nullopt;
  return EndpointRestInfo{*state, info->dormant_since_ms, info->auto_suspend_after_ms};
}

bool is_endpoint_resting(const fs::path& perch) {
  auto info = read_endpoint_state(perch);
  return info && info->state != RestState::Active;
}

// The two steps are independent: a failed echo does not stop the marker's removal, and both errors
// may be set. Without a session id `echo` is not called, so it may be empty.
SignoffResult run_signoff_teardown(std::optional<std::string_view> session_id, std::string_view endpoint_id,
                                   const EchoCommune& echo, std::optional<DeliveryError>& echo_error,
                                   std::optional<DeliveryError>& teardown_error) {
  if (session_id) {
    if (auto ran = echo(session_id); !ran) echo_error = std::move(ran.error());
  }
  const fs::path marker = store::ready_marker_path(endpoint_id);
  // An absent marker counts as removed, so a signoff can be repeated. Other failures give the
  // system's text for the error number, except link errors and those without a number, which keep
  // the store's message.
  if (auto removed = store::remove_home_file(marker); !removed && !removed.error().is_not_found())
    teardown_error = removed.error().os_error != 0 && !store::is_link_error(removed.error())
                         ? std::system_category().message(removed.error().os_error)
                         : removed.error().message();
  // `echo_ran` says that the echo was called, not that it succeeded; failures show only in the two
  // error arguments.
  return SignoffResult{session_id.has_value(), true};
}

std::expected<proto::TransitionOutcome, std::string> LocalEndpointLifecycle::transition(
    std::string_view endpoint_id, const proto::LifecycleEdge& edge) {
  auto result = transition_endpoint_state(endpoint_id, edge.event, edge.now_ms, default_idle_ms_, shells_);
  if (!result) return std::unexpected(result.error().message());
  // No edge is a success, reported as a default outcome without state names.
  if (!*result) return proto::TransitionOutcome{};
  return proto::TransitionOutcome{true, std::string(rest_state_display((*result)->from)),
                                  std::string(rest_state_display((*result)->to))};
}

}  // namespace kyt::daemon
