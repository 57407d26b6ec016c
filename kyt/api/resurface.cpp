// What an endpoint is shown when it comes online (listen), binds or crosses
// a session boundary: its shell context and the notifications it missed.
#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-delivery/notif_resurface.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-runtime/session_roles.h"
#include "kyt-shell/shell_listing.h"
#include "kyt-store/home_door.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/endpoint_turn.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/spool.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

// Queues `text` (trimmed) into the endpoint's spool as sent by "kyt-shells";
// nothing for an empty text or an endpoint without a perch.
void queue_spool_message(std::string_view id, std::string_view text) {
  const std::string_view body = proto::trim_white_space(text);
  if (body.empty()) return;
  const fs::path perch = store::perch_dir(id);
  if (!store::home_file_there(perch / "info.json")) return;
  // Looked at again in the id's turn, so a purge is wholly before or after.
  auto turn = store::take_endpoint_turn(id);
  if (!store::home_file_there(perch / "info.json")) return;
  (void)store::Spool::enqueue_default(perch, "kyt-shells", body);
}

}  // namespace

void resurface_notifications(std::string_view id, const std::optional<runtime::Manifest>& manifest) {
  const fs::path root = store::ulkery_dir();
  // Adapters that cannot be read are said; nothing is resurfaced from them.
  const auto loaded = runtime::load_registered_adapters(store::adapters_dir());
  if (!loaded) {
    runtime::notice(fmt::format("ADAPTER_SKIP: {}", proto::terminal_safe_line(loaded.error().to_string())));
    return;
  }
  const auto& adapters = *loaded;
  std::optional<std::string> context;
  if (auto key = store::load_node_key()) {
    context = shell::shell_context_with_remote(root, id, adapters,
                                               proto::load_subnet_registries(store::registry_snapshot_dir()),
                                               proto::key_to_hex(key->verifying_key().bytes()));
  } else {
    context = shell::shell_context_local(root, id, adapters);
  }
  if (context) queue_spool_message(id, *context);

  auto notifs = store::NotifStore::open();
  if (!notifs) return;
  const daemon::SubnetView view = daemon::load_subnet_view();
  auto handled =
      daemon::resurface_notifications(*notifs, id, view, root, daemon::unix_now_ms(), daemon::kResurfaceWindowMs);
  if (!handled) {
    api_line(fmt::format("NOTIF_RESURFACE_SKIP:{}: {}", id, handled.error().message()));
    return;
  }
  std::vector<std::string> surfaced;
  for (const auto& [notif_id, outcome] : *handled)
    if (std::holds_alternative<daemon::ResurfaceOutcome::Delivered>(outcome.value)) surfaced.push_back(notif_id);
  if (!surfaced.empty()) api_line(fmt::format("NOTIFS_RESURFACED:{}:{}", id, surfaced.size()));

  if (!manifest || !manifest->session.notif) return;
  std::optional<fs::path> adapter_dir;
  for (const runtime::LoadedAdapter& a : adapters) {
    if (a.record.name == manifest->adapter.name && !a.record.source_dir.empty()) {
      adapter_dir = fs::path(a.record.source_dir);
      break;
    }
  }
  const runtime::ManifestRoleLauncher launcher(*manifest, adapter_dir);
  for (const std::string& notif_id : surfaced) {
    auto row = notifs->get(notif_id);
    if (!row || !*row) continue;
    auto pid = daemon::run_notif_role(launcher, **row);
    if (pid)
      api_line(fmt::format("NOTIF_COMMAND:{} pid={}", shown(notif_id), *pid));
    else
      api_line(fmt::format("NOTIF_COMMAND_FAIL:{}: {}", shown(notif_id), pid.error().message()));
  }
}

}  // namespace kyt::cli
