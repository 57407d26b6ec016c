#pragma once
// What a psyche says through its psyche_resume run: notify events become
// notifications of kind "psyche" on this node, reply events go to the owner
// agent the caller names.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-psyche/psyche_roles.h"

namespace kyt::brain {

// What posting a notification needs besides kind, from and body.
struct PsycheNotifContext {
  store::NotifStore* store = nullptr;
  store::EpochCounter* epoch = nullptr;  // identity/psyche-ops: advanced per notification, not its id
  std::string node_id;
  std::string home_subnet;
  daemon::SubnetView view;
  std::uint64_t now_ms = 0;
};

struct PsycheDispatch {
  std::optional<std::string> owner;
  std::string from;
  PsycheNotifContext notifications;
  std::filesystem::path registry_dir;
};

// Bodies longer than this (after trimming) are not dispatched: the cap of
// a notification body, which a notify event becomes.
inline constexpr std::size_t kMaxPsycheBody = daemon::kMaxNotifBody;

struct PsycheDispatchOutcome {
  enum class Kind { ReplyDelivered, NotifySurfaced, NotifyPosted, NotifyFailed, NoOwner, EmptyBody, TooLarge };
  Kind kind = Kind::EmptyBody;
  std::string owner;                                                    // ReplyDelivered
  std::optional<daemon::DeliveryResult> delivery;                       // ReplyDelivered
  std::optional<daemon::SurfaceOutcome> surfaced;                       // NotifySurfaced
  std::string error;                                                    // NotifyFailed
};

// One outcome per event, in order; a failing event does not stop the rest.
std::vector<PsycheDispatchOutcome> dispatch_psyche_outputs(const std::vector<psyche::PsycheReply>& events,
                                                           const PsycheDispatch& context);

// Runs psyche_resume with `input`, then dispatches the events of its output.
std::expected<std::vector<PsycheDispatchOutcome>, psyche::PsycheTurnError> run_psyche_resume_dispatch(
    const runtime::RoleLauncher& roles, const runtime::SubstitutionMap& keys, std::string_view input,
    std::chrono::nanoseconds bound, const PsycheDispatch& context);

}  // namespace kyt::brain
