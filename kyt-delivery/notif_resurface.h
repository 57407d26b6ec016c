#pragma once
// Showing an endpoint the open notifications it missed while it slept, and
// running the notif roles of the shell adapters its shells use.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyt-delivery/delivery_error.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/session_roles.h"
#include "kyt-store/notif_store.h"

namespace kyt::daemon {

// What re-surfacing did with one open notification.
struct ResurfaceOutcome {
  struct Hidden {
    bool operator==(const Hidden&) const = default;
  };
  struct Seen {
    bool operator==(const Seen&) const = default;
  };
  struct Throttled {
    bool operator==(const Throttled&) const = default;
  };
  // Code as deliver_notify_event: 0 listener, 1 spooled, 2 no perch, 3 empty.
  struct Delivered {
    int code = 0;
    bool operator==(const Delivered&) const = default;
  };
  std::variant<Hidden, Seen, Throttled, Delivered> value;
  bool operator==(const ResurfaceOutcome&) const = default;
};

// The window callers re-surface with: one hour.
inline constexpr std::uint64_t kResurfaceWindowMs = 3'600'000;

// Delivers to `endpoint` every open notification of the view's subnets that
// it has not seen, is not hidden from and that was not surfaced within
// `window_ms` before `now_ms`; (notif_id, outcome) per row considered, in
// subnet then row order. Errors: "undismissed: ...", "mark seen: ...",
// "touch surfaced: ..." (deliveries already made stay made).
std::expected<std::vector<std::pair<std::string, ResurfaceOutcome>>, DeliveryError> resurface_notifications(
    store::NotifStore& store, std::string_view endpoint, const SubnetView& view,
    const std::filesystem::path& perch_root, std::uint64_t now_ms, std::uint64_t window_ms);

// The notif role's variables: notif_id, notif_from, notif_subnet and
// notif_body, the peer-supplied texts with control characters removed.
runtime::SubstitutionMap notif_role_vars(const store::NotifRow& row);

// Starts the "notif" role of `launcher` detached with the row's variables;
// its process id, or the launcher's error as text.
std::expected<std::uint32_t, DeliveryError> run_notif_role(const runtime::RoleLauncher& launcher,
                                                         const store::NotifRow& row);

// Runs, once per adapter, the notif role of every registered shell adapter
// that one of the endpoint's shells uses and that declares one. A failed
// launch is reported as "NOTIF_SHELL_RENDER_DROP:{notif_id}:{adapter}:
// {error}" on standard error. Returns the number of roles started.
std::size_t notify_endpoint_shells(const std::filesystem::path& perch_root, std::string_view endpoint,
                                   const store::NotifRow& row);

}  // namespace kyt::daemon
