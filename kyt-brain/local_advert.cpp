#include "kyt-brain/local_advert.h"

#include <set>

#include "kyt-context/project_identity.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/home_subnet.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"
#include "kyt-store/session_log.h"

namespace kyt::brain {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecentProjects = 8;

class StoreVisibility final : public proto::VisibilityQuery {
 public:
  explicit StoreVisibility(const store::VisibilityStore& store) : store_(store) {}
  bool is_hidden(std::string_view endpoint_id, std::string_view subnet, bool hide_new) const override {
    return store_.is_hidden(endpoint_id, subnet, hide_new);
  }

 private:
  const store::VisibilityStore& store_;
};

proto::InstanceStatus status_of(const fs::path& perch) {
  if (!store::perch_is_live(perch))
    return store::is_unbound(perch) ? proto::InstanceStatus::Dormant : proto::InstanceStatus::Suspended;
  auto rest = daemon::read_endpoint_state(perch);
  if (!rest) return proto::InstanceStatus::Active;
  switch (rest->state) {
    case store::RestState::Dormant:
      return proto::InstanceStatus::Dormant;
    case store::RestState::Suspended:
      return proto::InstanceStatus::Suspended;
    case store::RestState::Active:
      break;
  }
  return proto::InstanceStatus::Active;
}

}  // namespace

std::vector<std::string> recent_projects(const fs::path& perch, const fs::path& perch_root) {
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> taken;
  // A folder's key may cost a git run: each folder is looked up once.
  std::set<std::string, std::less<>> walked;
  const std::vector<store::SessionEntry> entries = store::read_sessions_log(perch);
  for (auto it = entries.rbegin(); it != entries.rend() && keys.size() < kRecentProjects; ++it) {
    if (!it->cwd || !walked.insert(*it->cwd).second) continue;
    if (psyche::path_is_within(*it->cwd, perch_root.string())) continue;
    std::string key = store::project_key(*it->cwd);
    if (key.empty() || taken.contains(key)) continue;
    taken.insert(key);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> advertised_shell_adapters(const fs::path& adapters_dir) {
  std::vector<std::string> names;
  // Adapters that cannot be read advertise none (said on standard error).
  const auto adapters = runtime::load_registered_adapters(adapters_dir);
  if (!adapters) {
    runtime::notice(fmt::format("ADAPTER_SKIP: {}", proto::terminal_safe_line(adapters.error().to_string())));
    return names;
  }
  for (const runtime::LoadedAdapter& adapter : *adapters) {
    const runtime::Manifest& manifest = adapter.manifest;
    if (manifest.adapter.kind != runtime::AdapterKind::shell || !manifest.shell) continue;
    if (manifest.shell->broadcast != runtime::Broadcast::subnet) continue;
    names.push_back(manifest.adapter.name);
  }
  return names;
}

proto::Instance local_instance_row(const daemon::RegistryHost& host, const fs::path& perch,
                                   const std::optional<std::string>& resources_blurb,
                                   const std::vector<std::string>& shell_adapters) {
  const std::optional<store::InfoJson> info = store::read_info_json(perch);
  proto::Instance row;
  row.node = host.node_id();
  row.status = status_of(perch);
  row.shell_adapters = shell_adapters;
  row.node_label = host.node_label();
  row.machine_id = host.machine_id();
  row.bound = store::perch_is_live(perch);
  if (!info) {
    row.resources = resources_blurb;
    return row;
  }
  row.resources = info->resources ? info->resources : resources_blurb;
  row.last_active_ms = info->last_active_ms;
  row.endpoint_type = info->state;
  if (info->driven_by)
    row.controller_node = info->driven_by;
  else if (info->controlled)
    row.controller_node = host.node_id();
  row.harness_only = info->state == "live_agent" && info->controllable != true;
  row.adapter = info->adapter;
  row.controlled = info->controlled;
  return row;
}

std::vector<wire::RegistryFeedRecord> advertise_local_instances(daemon::RegistryHost& host, const fs::path& perch_root,
                                                                const std::optional<std::set<std::string>>& hosted) {
  const store::SubnetStore subnets = store::SubnetStore::load();
  std::vector<std::string> names;
  for (const store::SubnetRecord& s : subnets.subnets) names.push_back(s.name);
  // A perch made before this node joined its only subnet is homed there
  // and synchronised into it (the visibility file changed under its lock).
  std::vector<std::pair<std::string, std::string>> seeds;
  (void)store::backfill_home_subnet(perch_root, names,
                                    [&](const std::string& id, const std::string& s) { seeds.emplace_back(id, s); });
  if (!seeds.empty()) {
    (void)store::VisibilityStore::update([&](store::VisibilityStore& v) {
      bool any = false;
      for (const auto& [id, s] : seeds) any = v.seed_sync_subnets(id, s) || any;
      return any;
    });
  }
  const store::VisibilityStore visibility = store::VisibilityStore::load();

  const store::DaemonConfig config = store::load_daemon_config();
  const std::vector<std::string> adapters = advertised_shell_adapters(store::adapters_dir());

  daemon::LocalAdvert advert;
  for (const store::SubnetRecord& s : subnets.subnets) advert.subnets.push_back({s.name, s.hide_new_endpoints});
  const StoreVisibility query(visibility);
  advert.visibility = &query;
  // An advert holds the perches read; the next one holds the rest.
  for (const std::string& name : store::list_perch_names(perch_root).value_or(std::vector<std::string>{})) {
    const fs::path perch = store::nest_perch_path(perch_root, name);
    // A damaged record says nothing true of the endpoint: it is listed
    // here by name and told to no other machine.
    if (store::info_json_damaged(perch)) continue;
    proto::Instance row = local_instance_row(host, perch, config.resources_blurb, adapters);
    row.recent_projects = recent_projects(perch, perch_root);
    // No hosted session is said only of an endpoint held by a `kyt ready`
    // of its own that runs: a record left up by a hosted program that
    // ended, or one a run is starting, says nothing of what comes next.
    if (hosted && hosted->contains(name))
      row.hosted_session = true;
    else if (hosted && store::perch_held_by_listener(perch))
      row.hosted_session = false;
    advert.rows.emplace_back(name, std::move(row));
  }
  return host.advertise_local(advert);
}

}  // namespace kyt::brain
