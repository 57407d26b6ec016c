#pragma once
// Posting notifications to a subnet and surfacing them: each notification is
// shown to exactly one endpoint, the most recently active one of its subnet,
// and only the node hosting that endpoint delivers it as a "notify" event.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyt-delivery/delivery_error.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"

namespace kyt::daemon {

// One subnet of this node as surfacing needs it.
struct ViewSubnet {
  std::string name;
  bool hide_new_endpoints = false;
};

// This node's subnets in subnet.json order, and the endpoint visibility.
struct SubnetView {
  std::vector<ViewSubnet> subnets;
  store::VisibilityStore visibility;

  // The subnet of that name, nullptr when this node is not a member.
  const ViewSubnet* find(std::string_view name) const;
};

// A live local perch chosen as a target.
struct PerchChoice {
  std::string endpoint_id;
  std::filesystem::path folder;
  std::uint64_t last_active_ms = 0;  // 0 when info.json records none
};

struct SurfaceOutcome {
  struct NoTarget {
    bool operator==(const NoTarget&) const = default;
  };
  // The chosen endpoint lives on another node; nothing was done here.
  struct Remote {
    std::string endpoint_id;
    std::string node_id;
    bool operator==(const Remote&) const = default;
  };
  // Delivered locally; code as deliver_notify_event: 0 listener, 1 spooled,
  // 2 no listener and no perch, 3 empty body.
  struct Delivered {
    std::string endpoint_id;
    int code = 0;
    bool operator==(const Delivered&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<NoTarget, Remote, Delivered, Failed> value;
  bool operator==(const SurfaceOutcome&) const = default;
};

// The subnet view of identity/subnet.json and identity/visibility.json; a
// missing or broken subnet.json gives no subnets. Never fails.
SubnetView load_subnet_view();

// The live top-level perch under `perch_root` with the greatest
// last_active_ms (the first listed wins ties); nullopt when none is live.
std::optional<PerchChoice> resolve_perch(const std::filesystem::path& perch_root);

// As resolve_perch, considering only perches not hidden in `subnet`;
// nullopt when `subnet` is not one of the view's subnets.
std::optional<PerchChoice> resolve_perch_filtered(const std::filesystem::path& perch_root, const SubnetView& view,
                                                  std::string_view subnet);

// Delivers the notify event of `row` to the local `endpoint` (from, body and
// attributes with control characters removed): 0 taken by the listener,
// 1 spooled, 2 no listener and no perch, 3 empty body; or the text of a
// failed spool insert.
std::expected<int, DeliveryError> deliver_notify_event(const store::NotifRow& row, std::string_view endpoint,
                                                     const std::filesystem::path& perch_root);

// Chooses the target of `row` (a live local perch, or a remote endpoint
// whose snapshot row is strictly more recently active; a bound remote row
// never active counts as 0, so a fresh listener elsewhere is a target) and, when it is
// local, delivers the notify event and records it as seen and surfaced.
// A choice tied with live endpoints of other nodes (no recorded activity
// counting as 0) goes to the posting node, else to the lowest node id, so
// that of the nodes running this on their own views one delivers. Failed
// when the delivery or the seen/surfaced update failed.
SurfaceOutcome deliver_notification(store::NotifStore& store, const store::NotifRow& row, const SubnetView& view,
                                    const std::filesystem::path& perch_root, std::string_view this_node,
                                    const store::SnapshotSet& snapshots, std::uint64_t now_ms);

// deliver_notification with the snapshots of identity/registry and this
// node's id from its node key (empty when there is no key).
SurfaceOutcome surface_notification(store::NotifStore& store, const store::NotifRow& row, const SubnetView& view,
                                    const std::filesystem::path& perch_root, std::uint64_t now_ms);

// Longest notification body a command posts, in bytes after trimming: a
// notification is shown whole to the agent it surfaces at and copied to
// every member node of its subnet.
inline constexpr std::size_t kMaxNotifBody = 65'536;

// Stores a new notification "<node>:<next epoch>" and surfaces it. The
// error text is "notif produce: ..." when storing failed, or the Failed
// text of surfacing (the row then stays stored).
std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> post_notification(
    store::NotifStore& store, std::string_view node, store::EpochCounter& epoch, std::string_view subnet,
    std::string_view kind, std::string_view from_id, std::string_view body, const SubnetView& view,
    const std::filesystem::path& perch_root, std::uint64_t now_ms);
// The same with the id "<node>:<number>".
std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> post_notification(
    store::NotifStore& store, std::string_view node, std::uint64_t number, std::string_view subnet,
    std::string_view kind, std::string_view from_id, std::string_view body, const SubnetView& view,
    const std::filesystem::path& perch_root, std::uint64_t now_ms);

// The update-available notice (kind "consent", from "kyt-update"); nullopt
// without posting when `post` is false.
std::optional<std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError>> post_update_notice(
    bool post, std::string_view version, store::NotifStore& store, std::string_view node,
    store::EpochCounter& epoch, std::string_view subnet, const SubnetView& view,
    const std::filesystem::path& perch_root, std::uint64_t now_ms);

// The notice that a release failed its trial and was rolled back (kind
// "rollback", from "kyt-update").
std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> post_rollback_notice(
    std::uint64_t failed_version, std::uint64_t previous_version, store::NotifStore& store, std::string_view node,
    store::EpochCounter& epoch, std::string_view subnet, const SubnetView& view,
    const std::filesystem::path& perch_root, std::uint64_t now_ms);

}  // namespace kyt::daemon
