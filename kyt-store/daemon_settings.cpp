/*
 * Turns the settings file into usable settings and back. Reading decodes the text into a form of
 * optional values and lays those present over the defaults; unless the file decoded, the defaults
 * stand alone. Saving passes through the same form to text. An update holds the file's lock from
 * its fresh read to the replacement, so writers that take the lock cannot undo each other's
 * changes. The state shared between calls is a table of problems already reported, guarded by a
 * mutex.
 */
#include "kyt-store/daemon_settings.h"

#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kyt-store/data_home_paths.h"

namespace kyt::store {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr StoreFileOptions kDaemonConfigFileOptions{};

// A duration counts in a signed type, so a larger unsigned value must be capped before the cast:
// 18446744073709551615 gives the longest duration, not -1 ms.
milliseconds millis_of(std::uint64_t ms) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return milliseconds(static_cast<milliseconds::rep>(ms > max ? max : ms));
}

// Settings built in code may hold a negative duration, which the unsigned file form cannot
// express; it is written as 0 instead of wrapping to a huge number.
std::uint64_t millis_count(milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

void take_duration(const std::optional<std::uint64_t>& v, milliseconds& out) {
  if (v) out = millis_of(*v);
}

// Problems already reported by this process, by file, so that a component
// that loads the settings every few seconds does not repeat the same line.
void report_once(const fs::path& path, StoreFileState state, const std::string& problem) {
  static std::mutex mu;
  static std::map<std::string, std::string> reported;
  std::lock_guard lock(mu);
  // A file that is fine or absent clears its entry, so the same problem is reported again if the
  // file breaks later.
  if (state != StoreFileState::Damaged && state != StoreFileState::Unreadable) {
    reported.erase(path.string());
    return;
  }
  // try_emplace leaves an existing entry as it is, so the old text can still be compared: the same
  // problem stays quiet, a different one replaces it and is printed.
  auto [it, fresh] = reported.try_emplace(path.string(), problem);
  if (!fresh && it->second == problem) return;
  it->second = problem;
  std::string line =
      fmt::format("DAEMON_CONFIG_BAD: {}: {} — using the built-in settings\n", path.string(), problem);
  // One write, so the line never interleaves with another writer's.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

DaemonConfig resolve_daemon_config(const DaemonConfigFile& f) {
  DaemonConfig c;
  take_duration(f.pulse_period_ms, c.pulse_period_ms);
  if (f.protection_window_ms) c.protection_window_ms = *f.protection_window_ms;
  take_duration(f.crash_grace_ms, c.crash_grace_ms);
  if (f.full_auto_update) c.full_auto_update = *f.full_auto_update;
  if (f.relay) c.relay_disabled = *f.relay == kRelayDisabledWord;
  if (f.peer_pump) c.peer_pump = *f.peer_pump;
  take_duration(f.registry_pump_period_ms, c.registry_pump_period_ms);
  take_duration(f.registry_evict_after_ms, c.registry_evict_after_ms);
  take_duration(f.notif_pump_period_ms, c.notif_pump_period_ms);
  take_duration(f.sync_pull_period_ms, c.sync_pull_period_ms);
  take_duration(f.update_check_period_ms, c.update_check_period_ms);
  // These two have no built-in value, so the optional itself is copied and stays empty when the
  // key is absent.
  c.auto_suspend_after_ms = f.auto_suspend_after_ms;
  c.resources_blurb = f.resources_blurb;
  if (f.detached_subnets) c.detached_subnets = *f.detached_subnets;
  if (f.worker_reap_ttl_secs) c.worker_reap_ttl_secs = *f.worker_reap_ttl_secs;
  return c;
}

DaemonConfigFile daemon_config_file_form(const DaemonConfig& c) {
  DaemonConfigFile f;
  f.pulse_period_ms = millis_count(c.pulse_period_ms);
  f.protection_window_ms = c.protection_window_ms;
  f.crash_grace_ms = millis_count(c.crash_grace_ms);
  f.full_auto_update = c.full_auto_update;
  // Only on or off survives a load and save: a file that said "custom-map" is written back as
  // "default".
  f.relay = std::string(c.relay_disabled ? kRelayDisabledWord : kRelayPresetWord);
  f.peer_pump = c.peer_pump;
  f.registry_pump_period_ms = millis_count(c.registry_pump_period_ms);
  f.registry_evict_after_ms = millis_count(c.registry_evict_after_ms);
  f.notif_pump_period_ms = millis_count(c.notif_pump_period_ms);
  f.sync_pull_period_ms = millis_count(c.sync_pull_period_ms);
  f.update_check_period_ms = millis_count(c.update_check_period_ms);
  f.auto_suspend_after_ms = c.auto_suspend_after_ms;
  f.resources_blurb = c.resources_blurb;
  f.detached_subnets = c.detached_subnets;
  f.worker_reap_ttl_secs = c.worker_reap_ttl_secs;
  return f;
}

std::string daemon_config_text(const DaemonConfig& config) {
  return json::to_string_pretty(daemon_config_file_form(config));
}

fs::path daemon_json_path() { return data_home() / "daemon.json"; }

DaemonConfigRead read_daemon_config(const fs::path& path) {
  LoadedStore<DaemonConfigFile> loaded = read_json_store<DaemonConfigFile>(path);
  DaemonConfigRead out;
  out.state = loaded.state;
  out.problem = std::move(loaded.problem);
  // In any other state the config keeps its defaults, so a partly good file is never partly
  // applied.
  if (loaded.state == StoreFileState::Ok) out.config = resolve_daemon_config(loaded.store);
  return out;
}

DaemonConfig load_daemon_config_from(const fs::path& path) {
  DaemonConfigRead read = read_daemon_config(path);
  report_once(path, read.state, read.problem);
  // A member of a local is not moved from automatically on return; without the move its strings
  // and list would be copied.
  return std::move(read.config);
}

DaemonConfig load_daemon_config() { return load_daemon_config_from(daemon_json_path()); }

StoreResult<void> save_daemon_config(const DaemonConfig& config, const fs::path& path) {
  return save_json_store_text<DaemonConfigFile>(path, daemon_config_text(config), kDaemonConfigFileOptions);
}

StoreResult<bool> update_daemon_config(const fs::path& path, const std::function<bool(DaemonConfig&)>& change) {
  // Held until the function returns. Were it taken only for the write, a change saved by another
  // process after the read below would be lost.
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(lock.error());
  DaemonConfigRead current = read_daemon_config(path);
  // Refusing here comes before the callback, so a change that could not be saved is never made.
  if (auto refused = detail::store_file_refusal(path, current.state, current.problem, kDaemonConfigFileOptions)) {
    return std::unexpected(std::move(*refused));
  }
  // Declining leaves the disk untouched: even a damaged file stays in place, since moving it aside
  // belongs to the replacement below.
  if (!change(current.config)) return false;
  auto saved = detail::replace_store_locked(path, current.state, current.problem, daemon_config_text(current.config),
                                            kDaemonConfigFileOptions);
  if (!saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace kyt::store
