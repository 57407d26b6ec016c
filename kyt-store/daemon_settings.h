#pragma once
// The daemon's settings file, daemon.json in the data home: periods, time
// windows, the relay switch, the peer-pump switch, the subnets the daemon
// starts detached from, a resources text and the worker reap age.
//
// Every key is optional and null counts as absent; an absent key takes its
// built-in value. The file is read whole at every use (no cache). A file
// that exists but cannot be used (not UTF-8, not JSON, a value of the wrong
// type, a key twice, ...) gives the built-in settings for every key, and is
// reported on standard error ("DAEMON_CONFIG_BAD: ..."), once per process
// for each distinct problem. A save never silently drops such a file: it is
// moved aside to "daemon.json.damaged-<unix ms>" first, and said so.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// The file form: one member per key, in the order in which they are written.
// Each is absent (or null) or holds the value as given in the file.
struct DaemonConfigFile {
  std::optional<std::uint64_t> pulse_period_ms;
  std::optional<std::uint64_t> protection_window_ms;
  std::optional<std::uint64_t> crash_grace_ms;
  std::optional<bool> full_auto_update;
  std::optional<std::string> relay;
  std::optional<bool> peer_pump;
  std::optional<std::uint64_t> registry_pump_period_ms;
  std::optional<std::uint64_t> registry_evict_after_ms;
  std::optional<std::uint64_t> notif_pump_period_ms;
  std::optional<std::uint64_t> sync_pull_period_ms;
  std::optional<std::uint64_t> update_check_period_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::optional<std::vector<std::string>> detached_subnets;
  std::optional<std::uint64_t> worker_reap_ttl_secs;
  bool operator==(const DaemonConfigFile&) const = default;
};

inline auto json_schema(json::For<DaemonConfigFile>) {
  using F = DaemonConfigFile;
  return json::record("DaemonConfigFile",
                      json::def("pulse_period_ms", &F::pulse_period_ms, json::skip_none),
                      json::def("protection_window_ms", &F::protection_window_ms, json::skip_none),
                      json::def("crash_grace_ms", &F::crash_grace_ms, json::skip_none),
                      json::def("full_auto_update", &F::full_auto_update, json::skip_none),
                      json::def("relay", &F::relay, json::skip_none),
                      json::def("peer_pump", &F::peer_pump, json::skip_none),
                      json::def("registry_pump_period_ms", &F::registry_pump_period_ms, json::skip_none),
                      json::def("registry_evict_after_ms", &F::registry_evict_after_ms, json::skip_none),
                      json::def("notif_pump_period_ms", &F::notif_pump_period_ms, json::skip_none),
                      json::def("sync_pull_period_ms", &F::sync_pull_period_ms, json::skip_none),
                      json::def("update_check_period_ms", &F::update_check_period_ms, json::skip_none),
                      json::def("auto_suspend_after_ms", &F::auto_suspend_after_ms, json::skip_none),
                      json::def("resources_blurb", &F::resources_blurb, json::skip_none),
                      json::def("detached_subnets", &F::detached_subnets, json::skip_none),
                      json::def("worker_reap_ttl_secs", &F::worker_reap_ttl_secs, json::skip_none));
}

// The word written for `relay` while relays are on (the transport's default
// relay set). Reading takes any text but "disabled" to mean the same.
inline constexpr std::string_view kRelayPresetWord = "default";
// The one `relay` text (compared byte for byte) that turns relays off.
inline constexpr std::string_view kRelayDisabledWord = "disabled";

// The loaded settings, every default applied. Periods given in milliseconds
// are durations of exactly that many milliseconds (a value beyond what a
// duration holds is kept as the largest one).
struct DaemonConfig {
  std::chrono::milliseconds pulse_period_ms{5'000};
  std::uint64_t protection_window_ms = 2'000;
  std::chrono::milliseconds crash_grace_ms{2'000};
  bool full_auto_update = false;
  bool relay_disabled = false;  // `relay` was exactly "disabled"
  bool peer_pump = true;
  std::chrono::milliseconds registry_pump_period_ms{30'000};
  std::chrono::milliseconds registry_evict_after_ms{300'000};
  std::chrono::milliseconds notif_pump_period_ms{15'000};
  std::chrono::milliseconds sync_pull_period_ms{60'000};
  std::chrono::milliseconds update_check_period_ms{3'600'000};
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::vector<std::string> detached_subnets;  // file order, repeats kept
  std::uint64_t worker_reap_ttl_secs = 86'400;
  bool operator==(const DaemonConfig&) const = default;
};

// Other parts of the daemon call the loaded settings by this name.
using DaemonSettings = DaemonConfig;

// The settings of a decoded file: each present key's value, else its default.
DaemonConfig resolve_daemon_config(const DaemonConfigFile& file);

// The file form of `config` as it is saved: every key, except
// auto_suspend_after_ms and resources_blurb when they have no value; relay
// as "disabled" or the preset word; durations in whole milliseconds.
DaemonConfigFile daemon_config_file_form(const DaemonConfig& config);

// The saved text of `config`: two-space indented JSON, keys in file order,
// no line feed after the closing brace.
std::string daemon_config_text(const DaemonConfig& config);

// <data home>/daemon.json.
std::filesystem::path daemon_json_path();

// What reading a settings file found: the settings (defaults unless the
// file decoded), the file's state and, when Damaged or Unreadable, why.
struct DaemonConfigRead {
  DaemonConfig config;
  StoreFileState state = StoreFileState::Absent;
  std::string problem;
};

// Reads and resolves the file at `path`; never fails and prints nothing.
DaemonConfigRead read_daemon_config(const std::filesystem::path& path);

// The settings of the file at `path`; the defaults when it is absent,
// unreadable or does not decode. Never fails. A file that exists but cannot
// be used is reported on standard error, once per process and problem:
// "DAEMON_CONFIG_BAD: <path>: <problem> — using the built-in settings".
DaemonConfig load_daemon_config_from(const std::filesystem::path& path);

// load_daemon_config_from(daemon_json_path()).
DaemonConfig load_daemon_config();

// load_daemon_config_from under its other name.
inline DaemonSettings read_daemon_settings(const std::filesystem::path& path) {
  return load_daemon_config_from(path);
}

// Writes every setting of `config` to `path` (replaced atomically, mode
// 0600, under the file's lock; the folder is created when missing). A file
// there that does not decode is moved aside first and reported; one that
// cannot be read is left alone and the save refused. Returns the error of
// the failed step.
StoreResult<void> save_daemon_config(const DaemonConfig& config, const std::filesystem::path& path);

// Load-change-save under the file's lock: reads `path` again, lets `change`
// alter the settings and saves them when it returned true. A file that does
// not decode is handed over as the defaults (and moved aside when saved);
// an unreadable one refuses the change. Returns whether it saved.
StoreResult<bool> update_daemon_config(const std::filesystem::path& path,
                                       const std::function<bool(DaemonConfig&)>& change);

}  // namespace kyt::store
