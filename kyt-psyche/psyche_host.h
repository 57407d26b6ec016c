#pragma once
// Everything a live agent's psyche needs about its endpoint and adapter,
// gathered once: the daemon settings, the drop folders, the node label and a
// shared manifest and role runner that an edited manifest.toml replaces
// between turns without restarting anything.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kyt-runtime/command_template.h"
#include "kyt-runtime/manifest.h"
#include "kyt-runtime/session_roles.h"
#include "kyt-store/daemon_settings.h"

namespace kyt::psyche {

// A value behind a read-write lock: readers copy it out, writers replace it.
template <class T>
class SharedCell {
 public:
  explicit SharedCell(T value) : value_(std::move(value)) {}
  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

// The runner of the psyche and echo roles.
using RoleRunner = runtime::ManifestRoleLauncher;

struct PsycheHost {
  store::DaemonConfig settings;
  std::string endpoint_id;
  std::optional<std::filesystem::path> adapter_dir;
  std::optional<std::filesystem::path> commune_dir;  // as the manifest writes it (may be relative)
  std::optional<std::filesystem::path> signoff_dir;
  std::optional<std::string> node_label;
  std::shared_ptr<SharedCell<runtime::Manifest>> manifest;
  std::shared_ptr<SharedCell<RoleRunner>> runner;

  // The pulse period in milliseconds.
  std::uint64_t pulse_period_ms() const;
};

// The host of a manifest that declares psyche_init; none otherwise.
std::optional<PsycheHost> build_psyche_host(const runtime::Manifest& manifest, std::string_view endpoint_id,
                                            const store::DaemonConfig& settings,
                                            const std::optional<std::string>& adapter_dir);

// build_psyche_host with the settings of daemon.json; none without a manifest.
std::optional<PsycheHost> psyche_host_for_shutdown(const std::optional<runtime::Manifest>& manifest,
                                                   std::string_view endpoint_id,
                                                   const std::optional<std::string>& adapter_dir);

// A private copy of the host's runner.
RoleRunner read_shared_snapshot(const PsycheHost& host);

// SHA-256 of <adapter folder>/manifest.toml as 64 lower-case hex digits;
// none without a folder or a manifest that read_manifest_file accepts.
std::optional<std::string> hash_manifest_file(const PsycheHost& host);

// Replaces the runner (a fresh one for the new manifest and the folder), then
// the manifest; each lock is taken and released on its own.
void replace_shared_manifest(PsycheHost& host, const runtime::Manifest& manifest,
                             const std::optional<std::string>& adapter_dir);

// When manifest.toml changed since `last_hash`, is a regular UTF-8 file of at
// most 1 MiB (a FIFO is not waited on) and parses, swaps it in and records
// its hash. Anything else leaves the host and the hash alone, so the next
// call tries again.
void refresh_manifest_if_changed(PsycheHost& host, std::optional<std::string>& last_hash);

// id, session_id (when given), node (when known) and subnet.
runtime::SubstitutionMap base_role_substitutions(const PsycheHost& host, std::optional<std::string_view> session_id);

// Removes a signoff drop left by an earlier run, from the signoff folder as
// the turn resolves it (a relative one under the endpoint's cwd; skipped
// while the endpoint has none). Errors are ignored.
void discard_stale_signoff_drop(const PsycheHost& host);

// The drop folder as the turn uses it: an absolute folder as is, a relative
// one under `cwd`; none without a folder, or relative without a cwd.
std::optional<std::filesystem::path> resolve_drop_dir(const std::optional<std::filesystem::path>& folder,
                                                      const std::optional<std::string>& cwd);

// <resolved folder>/<id>-<kind>.md, or none when the folder does not resolve.
std::optional<std::filesystem::path> drop_file_path(const PsycheHost& host,
                                                    const std::optional<std::filesystem::path>& folder,
                                                    const std::optional<std::string>& cwd, std::string_view kind);

}  // namespace kyt::psyche
