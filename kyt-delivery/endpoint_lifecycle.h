#pragma once
// The one place that moves an endpoint hosted on this node between active,
// dormant and suspended (info.json `rest_state`), and the effects that make
// the node notice: the done marker, re-surfacing missed notifications, the
// sync and advertise nudges, and the owner's shells following it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-delivery/delivery_error.h"
#include "kyt-proto/lifecycle_edge.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/perch_record.h"

namespace kyt::daemon {

using store::RestState;
using proto::RestEvent;

// "Active", "Dormant" or "Suspended".
std::string_view rest_state_display(RestState s);

// The rest state a bind records over its prior record's `prior` word: the
// prior one, except that a bind bringing back an endpoint that was shut
// down (recorded suspended, and held by no live process: `prior_live`
// false) makes it active again, as `kyt endpoint run` does. A suspended
// endpoint whose listener still runs stays suspended.
std::optional<std::string> rest_state_at_bind(const std::optional<std::string>& prior, bool prior_live);

// The transition that took place.
struct RestEdge {
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool operator==(const RestEdge&) const = default;
};

// The rest keys of a perch's info.json.
struct EndpointRestInfo {
  RestState state = RestState::Active;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  bool operator==(const EndpointRestInfo&) const = default;
};

// Applies an owner's wake or suspension to the shells it owns; returns the
// warnings to report. The default does nothing.
class ShellTransitionHost {
 public:
  virtual ~ShellTransitionHost() = default;
  virtual std::vector<std::string> apply_shell_transition(const std::filesystem::path& perch_root,
                                                          std::string_view owner,
                                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                                          const std::filesystem::path& adapters_dir, bool suspend,
                                                          bool wake);
};

// The shell host transitions use unless given another: the one installed
// last, else one that does nothing.
ShellTransitionHost& default_shell_host();
// Installs `host` (which must outlive every transition) as the default.
void set_default_shell_host(ShellTransitionHost& host);

// The echo commune of a psyche turn: runs it for the session id (none for the
// turn's own session); the error text on failure.
using EchoCommune = std::function<std::expected<void, DeliveryError>(std::optional<std::string_view> session_id)>;

// Moves the endpoint's rest state for `event`. The starting state is read,
// the edge chosen and the new state written under the perch lock in one
// step, so racing transitions see each other; the effects follow. No edge
// when nothing changes; an edge once every effect has been carried out; an
// error text otherwise (one containing proto::kNotHostedHere when the id is
// not valid or has no readable perch record here). `now_ms` is used by
// IdleCheck only; dormant_since_ms is stamped from the clock.
std::expected<std::optional<RestEdge>, DeliveryError> transition_endpoint_state(
    std::string_view endpoint_id, RestEvent event, std::uint64_t now_ms,
    std::optional<std::uint64_t> default_idle_ms, ShellTransitionHost& shells = default_shell_host());

// The same transition on `perch` inside a psyche turn: the echo commune runs
// in place of the done marker, and there is no shell cascade or
// advertise-now (the turn does both). The state is persisted whatever the
// echo gave; its failure is then "transition echo failed (state persisted):
// ...".
std::expected<std::optional<RestEdge>, DeliveryError> transition_endpoint_state_with_echo(
    const std::filesystem::path& perch, RestEvent event, std::uint64_t idle_now_ms,
    std::optional<std::uint64_t> default_idle_ms, std::uint64_t stamp_ms, const EchoCommune& echo);

// Hands a wake or suspension of the owner to the shell host and prints each
// warning as "SHELL_CASCADE_WARN:{owner}: {warning}" on standard error.
void cascade_shells_on_transition(std::string_view owner, const RestEdge& edge,
                                  ShellTransitionHost& shells = default_shell_host());

// Re-surfaces the open notifications the endpoint missed (window one hour)
// and creates the sync-pull-now nudge; failures are ignored.
void touch_sync_pull_now(std::string_view endpoint_id);

// Writes the empty <perch>/.more-done marker; failures are ignored.
void write_more_done_marker(std::string_view endpoint_id);

// The rest keys of <perch>/info.json; nullopt when it cannot be read or its
// rest_state is absent or not one of the three words.
std::optional<EndpointRestInfo> read_endpoint_state(const std::filesystem::path& perch);

// True when the recorded state is dormant or suspended.
bool is_endpoint_resting(const std::filesystem::path& perch);

struct SignoffResult {
  bool echo_ran = false;
  bool signed_off = false;
};

// The end of a psyche signoff: the echo commune when `session_id` is given
// (its failure text into `echo_error`), then removal of the endpoint's ready
// marker (an error other than its absence into `teardown_error`).
SignoffResult run_signoff_teardown(std::optional<std::string_view> session_id, std::string_view endpoint_id,
                                   const EchoCommune& echo, std::optional<DeliveryError>& echo_error,
                                   std::optional<DeliveryError>& teardown_error);

// proto::EndpointLifecycle over transition_endpoint_state.
class LocalEndpointLifecycle final : public proto::EndpointLifecycle {
 public:
  explicit LocalEndpointLifecycle(std::optional<std::uint64_t> default_idle_ms,
                                  ShellTransitionHost& shells = default_shell_host())
      : default_idle_ms_(default_idle_ms), shells_(shells) {}
  std::expected<proto::TransitionOutcome, std::string> transition(std::string_view endpoint_id,
                                                                  const proto::LifecycleEdge& edge) override;

 private:
  std::optional<std::uint64_t> default_idle_ms_;
  ShellTransitionHost& shells_;
};

}  // namespace kyt::daemon
