#pragma once
// Every file and folder the peer pump reads or writes, computed once per
// pump thread from the data home.
#include <filesystem>

namespace kyt::brain {

struct PumpPaths {
  std::filesystem::path ulkery;            // the perch tree
  std::filesystem::path context;           // the context store (<data home>/tracked)
  std::filesystem::path notifs_db;         // identity/notifs.db
  std::filesystem::path scratch_pump;      // scratch/pump
  std::filesystem::path scratch_net;       // scratch/net (release pull scratch files)
  std::filesystem::path subnet_json;       // identity/subnet.json (attachment.json and roster.json beside it)
  std::filesystem::path visibility_json;   // identity/visibility.json
  std::filesystem::path pump_ops;          // identity/pump-ops.json
  std::filesystem::path releases;          // releases
  std::filesystem::path release_keys;      // identity/release-keys.json
  std::filesystem::path sync_pull_now;     // identity/sync-pull-now
  std::filesystem::path advertise_now;     // identity/advertise-now
  std::filesystem::path peer_addrs;        // identity/peer-addrs.json
  std::filesystem::path heartbeat;         // identity/pump-heartbeat.json
  std::filesystem::path rotation_pending;  // identity/rotation-pending.json

  // The paths of the running data home.
  static PumpPaths of_data_home();
  // The same names under `home`.
  static PumpPaths under(const std::filesystem::path& home);
};

}  // namespace kyt::brain
