// Re-surfacing missed notifications to one endpoint, and the notif roles of
// the shell adapters an endpoint's shells use.
#include "kyt-delivery/notif_resurface.h"

#include <set>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

// Each row is tested for hidden, then seen, then throttled, and the first match decides its
// outcome; a row that passes all three is delivered. An error returns at once and drops the
// outcomes gathered so far, while the events and marks of earlier rows stay in place.
std::expected<std::vector<std::pair<std::string, ResurfaceOutcome>>, DeliveryError> resurface_notifications(
    store::NotifStore& store, std::string_view endpoint, const SubnetView& view, const fs::path& perch_root,
    std::uint64_t now_ms, std::uint64_t window_ms) {
  std::vector<std::pair<std::string, ResurfaceOutcome>> out;
  for (const ViewSubnet& subnet : view.subnets) {
    auto rows = store.list_open_for_subnet(subnet.name);
    if (!rows) return std::unexpected("undismissed: " + rows.error().message());
    if (rows->empty()) continue;
    // Depends on the endpoint and the subnet alone, so one lookup serves all rows of the subnet.
    const bool visible = !view.visibility.is_hidden(endpoint, subnet.name, subnet.hide_new_endpoints);
    for (const store::NotifRow& row : *rows) {
      if (!visible) {
        out.emplace_back(row.notif_id, ResurfaceOutcome{ResurfaceOutcome::Hidden{}});
        continue;
      }
      if (row.seen.contains(std::string(endpoint))) {
        out.emplace_back(row.notif_id, ResurfaceOutcome{ResurfaceOutcome::Seen{}});
        continue;
      }
      // The times are unsigned: a row surfaced at now + 50 would wrap to a huge age and pass the
      // window. Flooring to 0 throttles it instead. An age equal to the window is no longer
      // throttled.
      const std::uint64_t since = now_ms > row.last_surfaced_ms ? now_ms - row.last_surfaced_ms : 0;
      if (since < window_ms) {
        out.emplace_back(row.notif_id, ResurfaceOutcome{ResurfaceOutcome::Throttled{}});
        continue;
      }
      auto code = deliver_notify_event(row, endpoint, perch_root);
      // A failed spool insert stored the event nowhere: leave the row unseen.
      if (!code) return std::unexpected("deliver: " + code.error().message());
      // Marking comes after delivery, so a failure here leaves the row unseen and a later call
      // delivers it again instead of losing it.
      if (auto seen = store.add_seen(row.notif_id, endpoint); !seen)
        return std::unexpected("mark seen: " + seen.error().message());
      // The time belongs to the row and not to the endpoint, so this also throttles the row for
      // other endpoints during the window.
      if (auto touched = store.mark_surfaced(row.notif_id, now_ms); !touched)
        return std::unexpected("touch surfaced: " + touched.error().message());
      // The count is ignored: a viewer that fails to start does not change the row's outcome.
      notify_endpoint_shells(perch_root, endpoint, row);
      out.emplace_back(row.notif_id, ResurfaceOutcome{ResurfaceOutcome::Delivered{*code}});
    }
  }
  return out;
}

// The keys are the placeholder names a manifest's notif command can use, such as {notif_id};
// renaming one breaks those commands.
runtime::SubstitutionMap notif_role_vars(const store::NotifRow& row) {
  return {{"notif_id", proto::terminal_safe_line(row.notif_id)},
          {"notif_from", proto::terminal_safe_line(row.from_id)},
          {"notif_subnet", proto::terminal_safe_line(row.subnet)},
          {"notif_body", proto::terminal_safe(row.body)}};
}

// The role runs detached, so a process id means that it started and says nothing about how it
// ended.
std::expected<std::uint32_t, DeliveryError> run_notif_role(const runtime::RoleLauncher& launcher,
                                                         const store::NotifRow& row) {
  auto pid = launcher.spawn_role_detached("notif", notif_role_vars(row));
  if (!pid) return std::unexpected(pid.error().to_string());
  return *pid;
}

// Collects the adapter names of the endpoint's shells first, then matches them against the
// registry. If the shells cannot be listed, that counts as having none.
std::size_t notify_endpoint_shells(const fs::path& perch_root, std::string_view endpoint,
                                   const store::NotifRow& row) {
  // A set, so two shells on the same adapter lead to one launch.
  std::set<std::string> used;
  // Only shells read are told; the notification itself is kept either way.
  for (const store::ShellInstance& shell :
       store::list_shells(perch_root, endpoint).value_or(std::vector<store::ShellInstance>{}))
    used.insert(shell.second.adapter_name);
  // Without shells the registry is not read, so a broken registry is not reported for such an
  // endpoint.
  if (used.empty()) return 0;
  const fs::path adapters = store::adapters_dir();
  std::size_t launched = 0;
  const auto loaded = runtime::load_registered_adapters(adapters);
  if (!loaded) {
    (void)platform::write_stderr(fmt::format("NOTIF_SHELL_SKIP:{}: {}\n", proto::terminal_safe_line(endpoint),
                                             proto::terminal_safe_line(loaded.error().to_string())));
    return 0;
  }
  for (const runtime::LoadedAdapter& adapter : *loaded) {
    // A name in `used` is not enough: a shell's record may name an adapter of another kind, or one
    // whose manifest declares no notif role. Both are passed over silently.
    if (adapter.record.kind != runtime::AdapterKind::shell || !used.contains(adapter.record.name) ||
        !adapter.manifest.session.notif)
      continue;
    const runtime::ManifestRoleLauncher launcher =
        runtime::ManifestRoleLauncher(adapter.manifest,
                                      runtime::record_manifest_path(adapters, adapter.record).parent_path())
            .with_adapter_name(adapter.record.name);
    // A failed launch is reported and the loop goes on, so one broken adapter does not keep the
    // others from running.
    if (auto pid = run_notif_role(launcher, row); pid) {
      ++launched;
    } else {
      (void)platform::write_stderr(fmt::format("NOTIF_SHELL_RENDER_DROP:{}:{}: {}\n",
                                               proto::terminal_safe_line(row.notif_id),
                                               proto::terminal_safe_line(adapter.record.name),
                                               proto::terminal_safe_line(pid.error().message())));
    }
  }
  return launched;
}

}  // namespace kyt::daemon
