/*
 * Gathers what a psyche needs from a manifest and keeps the manifest and the role runner current
 * while the host is in use. Both sit in locked cells behind shared pointers, so copies of a host
 * see the same replacement; the drop folders, node label and settings are plain values that keep
 * what they had when the host was built. A refresh reads, hashes and parses manifest.toml before
 * it touches either cell. Drop paths go through resolve_drop_dir, which needs the endpoint's cwd
 * for a relative folder.
 */
#include "kyt-psyche/psyche_host.h"

#include <fmt/format.h>

#include "kyt-proto/sha256.h"
#include "kyt-psyche/drop_files.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace kyt::psyche {

namespace fs = std::filesystem;

namespace {

// The adapter folder's manifest text, or nothing when it cannot be read or
// is no small regular UTF-8 file (a FIFO put in its place is never waited on).
std::optional<std::string> read_manifest_text(const fs::path& adapter_dir) {
  auto text = runtime::read_manifest_file(adapter_dir / "manifest.toml");
  if (!text) return std::nullopt;
  return std::move(*text);
}

using proto::sha256_hex;

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

}  // namespace

std::uint64_t PsycheHost::pulse_period_ms() const {
  // A negative count is cut to 0, as the cast alone would turn -1 into 2^64 - 1.
  const auto count = settings.pulse_period_ms.count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<PsycheHost> build_psyche_host(const runtime::Manifest& manifest, std::string_view endpoint_id,
                                            const store::DaemonConfig& settings,
                                            const std::optional<std::string>& adapter_dir) {
  if (!manifest.session.psyche_init) return std::nullopt;
  PsycheHost host;
  host.settings = settings;
  host.endpoint_id = std::string(endpoint_id);
  host.adapter_dir = as_path(adapter_dir);
  host.commune_dir = as_path(manifest.session.commune_dir);
  host.signoff_dir = as_path(manifest.session.signoff_dir);
  host.node_label = store::node_label_or_default(std::nullopt);
  host.manifest = std::make_shared<SharedCell<runtime::Manifest>>(manifest);
  // The runner holds a manifest of its own, so this cell and the one above have to be replaced
  // together.
  host.runner = std::make_shared<SharedCell<RoleRunner>>(RoleRunner(manifest, host.adapter_dir));
  return host;
}

std::optional<PsycheHost> psyche_host_for_shutdown(const std::optional<runtime::Manifest>& manifest,
                                                   std::string_view endpoint_id,
                                                   const std::optional<std::string>& adapter_dir) {
  if (!manifest) return std::nullopt;
  return build_psyche_host(*manifest, endpoint_id, store::load_daemon_config(), adapter_dir);
}

RoleRunner read_shared_snapshot(const PsycheHost& host) { return host.runner->read(); }

std::optional<std::string> hash_manifest_file(const PsycheHost& host) {
  if (!host.adapter_dir) return std::nullopt;
  auto text = read_manifest_text(*host.adapter_dir);
  if (!text) return std::nullopt;
  return sha256_hex(*text);
}

// A reader between the two replacements sees the new runner beside the old manifest; one that
// needs matching parts can take the manifest from its runner snapshot.
void replace_shared_manifest(PsycheHost& host, const runtime::Manifest& manifest,
                             const std::optional<std::string>& adapter_dir) {
  host.runner->replace(RoleRunner(manifest, as_path(adapter_dir)));
  host.manifest->replace(manifest);
}

void refresh_manifest_if_changed(PsycheHost& host, std::optional<std::string>& last_hash) {
  if (!host.adapter_dir) return;
  auto text = read_manifest_text(*host.adapter_dir);
  if (!text) return;
  // Hash and parse use the same text, so the recorded hash belongs to the manifest adopted even if
  // the file is edited meanwhile.
  std::string hash = sha256_hex(*text);
  if (last_hash == hash) return;
  auto parsed = runtime::parse_manifest(*text);
  if (!parsed) return;
  replace_shared_manifest(host, *parsed, host.adapter_dir->string());
  last_hash = std::move(hash);
}

runtime::SubstitutionMap base_role_substitutions(const PsycheHost& host,
                                                 std::optional<std::string_view> session_id) {
  runtime::SubstitutionMap keys;
  keys.emplace("id", host.endpoint_id);
  // Left out rather than set empty, so a role that names {session_id} fails to start instead of
  // running with a blank.
  if (session_id) keys.emplace("session_id", std::string(*session_id));
  if (host.node_label && !host.node_label->empty()) keys.emplace("node", *host.node_label);
  keys.emplace("subnet", perch_field_or_local(host.endpoint_id));
  return keys;
}

std::optional<fs::path> resolve_drop_dir(const std::optional<fs::path>& folder, const std::optional<std::string>& cwd) {
  if (!folder) return std::nullopt;
  if (folder->is_absolute()) return *folder;
  // Without a cwd a relative folder stays unresolved; used as it is, it would fall under the
  // process's own folder.
  if (!cwd) return std::nullopt;
  return fs::path(*cwd) / *folder;
}

std::optional<fs::path> drop_file_path(const PsycheHost& host, const std::optional<fs::path>& folder,
                                       const std::optional<std::string>& cwd, std::string_view kind) {
  auto dir = resolve_drop_dir(folder, cwd);
  if (!dir) return std::nullopt;
  return *dir / fmt::format("{}-{}.md", host.endpoint_id, kind);
}

void discard_stale_signoff_drop(const PsycheHost& host) {
  if (!host.signoff_dir) return;
  std::optional<std::string> cwd;
  // Read anew at each call, as the cwd may be recorded after the host was built; when it cannot be
  // read, an absolute folder is still swept.
  if (auto info = store::read_info_json(store::perch_dir(host.endpoint_id))) cwd = info->cwd;
  auto dir = resolve_drop_dir(host.signoff_dir, cwd);
  if (!dir) return;
  (void)sweep_signoff_sentinel(*dir, host.endpoint_id);
}

}  // namespace kyt::psyche
