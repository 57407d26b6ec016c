#pragma once
// This node's registry rows as its perches show them: one row per local
// endpoint and subnet, stored in the registry host and handed to the peer
// pump, which pushes them to every connected peer.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kyt-delivery/registry_host.h"
#include "kyt-wire/feed_records.h"

namespace kyt::brain {

// The row of one perch (its epoch left 0): status Active, Dormant or
// Suspended by liveness and rest state, resources from info.json or
// `resources_blurb`, the controller, the harness-only flag and the perch's
// recent projects (most recent first, at most 8).
proto::Instance local_instance_row(const daemon::RegistryHost& host, const std::filesystem::path& perch,
                                   const std::optional<std::string>& resources_blurb,
                                   const std::vector<std::string>& shell_adapters);

// The project keys of the perch's sessions.log, walking from the newest
// entry: entries without a folder, inside the perch root or with an empty
// or repeated key are skipped; at most 8.
std::vector<std::string> recent_projects(const std::filesystem::path& perch, const std::filesystem::path& perch_root);

// The names of the registered shell adapters that broadcast to the subnet,
// in registry order.
std::vector<std::string> advertised_shell_adapters(const std::filesystem::path& adapters_dir);

// Reads subnet.json, visibility.json, daemon.json, the adapters and every
// top-level perch under `perch_root` (filling in home subnets when this
// node has exactly one subnet), then stores the rows in `host`; returns the
// records to push. `hosted`, the endpoints whose sessions the broker hosts,
// gives each row its hosted_session flag: true for those, false for one
// held by a running `kyt ready` of its own without one, else not said;
// without `hosted` (the broker did not answer) no row says.
std::vector<wire::RegistryFeedRecord> advertise_local_instances(
    daemon::RegistryHost& host, const std::filesystem::path& perch_root,
    const std::optional<std::set<std::string>>& hosted = std::nullopt);

}  // namespace kyt::brain
