// Notification posting and surfacing: target choice across local perches
// and the registry snapshots, and local delivery of the notify event.
#include "kyt-delivery/notif_posting.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/notif_resurface.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/event_markup.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/program_version.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

using proto::kReleasesPage;


// The live perch with the greatest last_active_ms among those `accept`
// lets through; the earlier listed perch keeps a tie.
template <class Accept>
std::optional<PerchChoice> pick_perch(const fs::path& perch_root, Accept accept) {
  std::optional<PerchChoice> kept;
  // Only a perch that is read can be chosen; none read is no choice.
  for (const auto& name : store::list_perch_names(perch_root).value_or(std::vector<std::string>{})) {
    if (!accept(name)) continue;
    fs::path folder = store::nest_perch_path(perch_root, name);
    if (!store::perch_is_live(folder)) continue;
    std::uint64_t last = 0;
    if (auto info = store::read_info_json(folder); info && info->last_active_ms) last = *info->last_active_ms;
    if (!kept || last > kept->last_active_ms) kept = PerchChoice{name, folder, last};
  }
  return kept;
}

int delivery_code(LocalDelivery d) {
  switch (d) {
    case LocalDelivery::Delivered: return 0;
    case LocalDelivery::Queued: return 1;
    case LocalDelivery::NoPerch:
    case LocalDelivery::Duplicate:   // not asked for here
    case LocalDelivery::NotReached:  // not asked for here
      return 2;
    case LocalDelivery::Empty: return 3;
  }
  return 2;
}

}  // namespace

std::expected<int, DeliveryError> deliver_notify_event(const store::NotifRow& row, std::string_view endpoint,
                                                     const fs::path& perch_root) {
  // Rows arrive from peers: their texts reach the agent with control
  // characters removed.
  const std::string from = proto::terminal_safe_line(row.from_id);
  std::string event = proto::render_event("notify",
                                          {{"from", from},
                                           {"notif_id", proto::terminal_safe_line(row.notif_id)},
                                           {"subnet", proto::terminal_safe_line(row.subnet)}},
                                          proto::terminal_safe(row.body));
  auto delivered =
      deliver(endpoint, {from, event}, {.registry_dir = perch_root, .trim = true, .perch = PerchCheck::First});
  if (!delivered) return std::unexpected(delivered.error());
  return delivery_code(*delivered);
}

const ViewSubnet* SubnetView::find(std::string_view name) const {
  for (const auto& s : subnets)
    if (s.name == name) return &s;
  return nullptr;
}

SubnetView load_subnet_view() {
  SubnetView view;
  for (const auto& s : store::SubnetStore::load().subnets) view.subnets.push_back({s.name, s.hide_new_endpoints});
  view.visibility = store::VisibilityStore::load();
  return view;
}

std::optional<PerchChoice> resolve_perch(const fs::path& perch_root) {
  return pick_perch(perch_root, [](const std::string&) { return true; });
}

std::optional<PerchChoice> resolve_perch_filtered(const fs::path& perch_root, const SubnetView& view,
                                                  std::string_view subnet) {
  const ViewSubnet* s = view.find(subnet);
  if (s == nullptr) return std::nullopt;
  return pick_perch(perch_root, [&](const std::string& name) {
    return !view.visibility.is_hidden(name, s->name, s->hide_new_endpoints);
  });
}

SurfaceOutcome deliver_notification(store::NotifStore& store, const store::NotifRow& row, const SubnetView& view,
                                    const fs::path& perch_root, std::string_view this_node,
                                    const store::SnapshotSet& snapshots, std::uint64_t now_ms) {
  struct Candidate {
    std::string endpoint;
    std::optional<std::string> remote_node;  // nullopt for a local perch
    std::uint64_t last_active_ms = 0;
  };
  std::optional<Candidate> best;
  if (auto local = resolve_perch_filtered(perch_root, view, row.subnet))
    best = Candidate{local->endpoint_id, std::nullopt, local->last_active_ms};
  const ViewSubnet* subnet = view.find(row.subnet);
  auto snap = snapshots.find(row.subnet);
  const bool have_rows = subnet != nullptr && snap != snapshots.end();
  // Calls `each(endpoint, row)` for the rows of other nodes that may take
  // the notification: not Offline and not hidden in the subnet.
  auto for_remote_rows = [&](const auto& each) {
    if (!have_rows) return;
    for (const auto& [endpoint, instances] : snap->second.by_id) {
      if (view.visibility.is_hidden(endpoint, subnet->name, subnet->hide_new_endpoints)) continue;
      for (const auto& inst : instances)
        if (inst.node != this_node && inst.status != proto::InstanceStatus::Offline) each(endpoint, inst);
    }
  };
  // A remote endpoint with no recorded activity (a listener that just
  // registered) still takes the notification, counted as 0; one that is
  // not bound and was never active is not listening there.
  for_remote_rows([&](const std::string& endpoint, const proto::Instance& inst) {
    if (!inst.bound && !inst.last_active_ms) return;
    const std::uint64_t last = inst.last_active_ms.value_or(0);
    if (!best || last > best->last_active_ms) best = Candidate{endpoint, inst.node, last};
  });

  if (!best) return {SurfaceOutcome::NoTarget{}};

  // Every node runs this choice on its own view and only the chosen one
  // delivers, so endpoints on several nodes that are equally recent (no
  // recorded activity counting as 0) must not each keep their own: the
  // node that posted the notification (its id leads notif_id) takes the
  // tie, else the lowest node id. Each node ranks alike, so one delivers.
  const std::string_view poster = std::string_view(row.notif_id).substr(0, row.notif_id.find(':'));
  auto outranks = [&](std::string_view node, std::string_view than) {
    return than != poster && (node == poster || node < than);
  };
  std::string holder = best->remote_node.value_or(std::string(this_node));
  for_remote_rows([&](const std::string& endpoint, const proto::Instance& inst) {
    // A row that is not bound names an endpoint its own node would not
    // choose; the chosen row itself always stands.
    const bool chosen = best->remote_node == inst.node && best->endpoint == endpoint;
    if (inst.last_active_ms.value_or(0) != best->last_active_ms || !(inst.bound || chosen)) return;
    if (!outranks(inst.node, holder)) return;
    best = Candidate{endpoint, inst.node, best->last_active_ms};
    holder = inst.node;
  });
  if (best->remote_node) return {SurfaceOutcome::Remote{best->endpoint, *best->remote_node}};

  auto delivered = deliver_notify_event(row, best->endpoint, perch_root);
  // A failed spool insert stored the event nowhere: the endpoint is left
  // unseen so it is shown the notification again later.
  if (!delivered) return {SurfaceOutcome::Failed{"deliver: " + delivered.error().message()}};
  if (auto seen = store.add_seen(row.notif_id, best->endpoint); !seen)
    return {SurfaceOutcome::Failed{"mark seen: " + seen.error().message()}};
  if (auto touched = store.mark_surfaced(row.notif_id, now_ms); !touched)
    return {SurfaceOutcome::Failed{"touch surfaced: " + touched.error().message()}};
  notify_endpoint_shells(perch_root, best->endpoint, row);
  return {SurfaceOutcome::Delivered{best->endpoint, *delivered}};
}

SurfaceOutcome surface_notification(store::NotifStore& store, const store::NotifRow& row, const SubnetView& view,
                                    const fs::path& perch_root, std::uint64_t now_ms) {
  auto snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  return deliver_notification(store, row, view, perch_root, store::local_node_id_hex().value_or(""), snapshots, now_ms);
}

namespace {

// Surfaces a row just stored, or says why it was not stored.
std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> surface_posted(
    store::NotifStore& store, store::StoreResult<store::NotifRow> row, const SubnetView& view,
    const fs::path& perch_root, std::uint64_t now_ms) {
  if (!row) return std::unexpected("notif produce: " + row.error().message());
  SurfaceOutcome outcome = surface_notification(store, *row, view, perch_root, now_ms);
  if (auto* failed = std::get_if<SurfaceOutcome::Failed>(&outcome.value)) return std::unexpected(failed->text);
  return std::pair{std::move(*row), std::move(outcome)};
}

}  // namespace

std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> post_notification(
    store::NotifStore& store, std::string_view node, store::EpochCounter& epoch, std::string_view subnet,
    std::string_view kind, std::string_view from_id, std::string_view body, const SubnetView& view,
    const fs::path& perch_root, std::uint64_t now_ms) {
  return surface_posted(store, store.post(node, epoch, subnet, kind, from_id, body), view, perch_root, now_ms);
}

std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> post_notification(
    store::NotifStore& store, std::string_view node, std::uint64_t number, std::string_view subnet,
    std::string_view kind, std::string_view from_id, std::string_view body, const SubnetView& view,
    const fs::path& perch_root, std::uint64_t now_ms) {
  return surface_posted(store, store.post(node, number, subnet, kind, from_id, body), view, perch_root, now_ms);
}

std::optional<std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError>> post_update_notice(
    bool post, std::string_view version, store::NotifStore& store, std::string_view node,
    store::EpochCounter& epoch, std::string_view subnet, const SubnetView& view, const fs::path& perch_root,
    std::uint64_t now_ms) {
  if (!post) return std::nullopt;
  std::string body = fmt::format(
      "An kyt-core update {} is available.\nThe changelog can be viewed at: {}\nRun kyt update apply to install.",
      version, kReleasesPage);
  return post_notification(store, node, epoch, subnet, "consent", "kyt-update", body, view, perch_root, now_ms);
}

std::expected<std::pair<store::NotifRow, SurfaceOutcome>, DeliveryError> post_rollback_notice(
    std::uint64_t failed_version, std::uint64_t previous_version, store::NotifStore& store, std::string_view node,
    store::EpochCounter& epoch, std::string_view subnet, const SubnetView& view, const fs::path& perch_root,
    std::uint64_t now_ms) {
  // Version 0 is no release: the build that ran before any update.
  const std::string previous =
      previous_version == 0 ? std::string("the build installed before it") : fmt::format("v{}", previous_version);
  std::string body = fmt::format(
      "update v{} failed to come up — rolled back to {}, quarantined\nthe daemon is healthy on the previous "
      "version (auto-rollback)",
      failed_version, previous);
  return post_notification(store, node, epoch, subnet, "rollback", "kyt-update", body, view, perch_root, now_ms);
}

}  // namespace kyt::daemon
