#include "kyt-brain/pump_paths.h"

#include "kyt-store/data_home_paths.h"

namespace kyt::brain {

PumpPaths PumpPaths::of_data_home() { return under(store::data_home()); }

PumpPaths PumpPaths::under(const std::filesystem::path& home) {
  const std::filesystem::path identity = home / "identity";
  PumpPaths p;
  p.ulkery = home / "ulkery";
  // Every local user of the context store and the sync server open it at
  // <data home>/tracked: the pull merges into the same store.
  p.context = home / "tracked";
  p.notifs_db = identity / "notifs.db";
  p.scratch_pump = home / "scratch" / "pump";
  p.scratch_net = home / "scratch" / "net";
  p.subnet_json = identity / "subnet.json";
  p.visibility_json = identity / "visibility.json";
  p.pump_ops = identity / "pump-ops.json";
  p.releases = home / "releases";
  p.release_keys = identity / "release-keys.json";
  p.sync_pull_now = identity / "sync-pull-now";
  p.advertise_now = identity / "advertise-now";
  p.peer_addrs = identity / "peer-addrs.json";
  p.heartbeat = identity / "pump-heartbeat.json";
  p.rotation_pending = identity / "rotation-pending.json";
  return p;
}

}  // namespace kyt::brain
