/*
 * Keeps a list, beside an installed executable, of the releases folders that apply to it, and
 * answers questions about the shared folder from those homes' records. Each query loads the list
 * with read_homes and then looks at the homes' state on disk, so nothing is cached between calls.
 * note_install_home and builds_kept_for_homes read the list, change it in memory and replace the
 * whole file without locking here. Their callers must therefore hold the install folder's lock, or
 * one update can overwrite another.
 */
#include "kyt-daemon/install_homes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-daemon/release_staging.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

// A bare "kyt" has an empty parent path, which could not be opened or compared as a folder, so it
// becomes ".".
fs::path folder_of(const fs::path& exe) { return exe.parent_path().empty() ? fs::path(".") : exe.parent_path(); }

// The listed homes; none for a missing or unreadable list.
std::vector<std::string> read_homes(const fs::path& file) {
  std::vector<std::string> homes;
  auto text = store::read_text_file(file);
  if (!text) return homes;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return homes;
  const json::Value* list = value->find("homes");
  if (list == nullptr || !list->is_array()) return homes;
  for (const auto& entry : list->as_array()) {
    // Entries that are not strings, are empty or repeat an earlier one are skipped. Callers rely
    // on the result holding no duplicates.
    if (entry.is_string() && !entry.as_string().empty() &&
        std::find(homes.begin(), homes.end(), entry.as_string()) == homes.end())
      homes.push_back(entry.as_string());
  }
  return homes;
}

std::expected<void, DaemonError> write_homes(const fs::path& file, const std::vector<std::string>& homes) {
  json::Value list = json::Value::array();
  for (const auto& home : homes) list.push_back(home);
  json::Value object = json::Value::object();
  object.set("homes", std::move(list));
  // Readable by every user whose data home applies to this folder.
  if (auto written = platform::replace_file(file, json::to_string(object), 0644); !written)
    return std::unexpected(written.error().message());
  return {};
}

// Whether this process may not read the record of the home whose releases
// folder is `home`: its applied-state.json, or a folder on the way to it,
// refuses it (another user's data home). A home that is gone names nothing.
bool record_unreadable(const fs::path& home) {
  const fs::path record = fs::path(home) / "applied-state.json";
  struct stat st {};
  // ENOENT gives false here, so a deleted home does not count as unreadable.
  if (::stat(record.c_str(), &st) != 0) return errno == EACCES || errno == EPERM;
  // A successful stat needs search permission on the folders but no read permission on the file,
  // hence this second check. AT_EACCESS tests the effective user, the one an open would use.
  return ::faccessat(AT_FDCWD, record.c_str(), R_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM);
}

// The text comparison comes first because fs::equivalent fails on a path that no longer exists. It
// also catches a symlinked spelling that the text misses. An empty `releases` matches no home, so
// unreadable_homes then checks the whole list.
bool same_home(const std::string& home, const fs::path& releases) {
  if (releases.empty()) return false;
  std::error_code ec;
  const fs::path absolute = fs::absolute(releases, ec).lexically_normal();
  if (!ec && home == absolute.native()) return true;
  std::error_code same_ec;
  return fs::equivalent(home, releases, same_ec);
}

}  // namespace

std::vector<fs::path> unreadable_homes(const fs::path& exe, const fs::path& releases) {
  std::vector<fs::path> hidden;
  for (const auto& home : read_homes(install_homes_file(exe))) {
    if (!same_home(home, releases) && record_unreadable(home)) hidden.emplace_back(home);
  }
  return hidden;
}

std::vector<std::string> noted_install_homes(const fs::path& exe) { return read_homes(install_homes_file(exe)); }

std::string installed_file_name(const fs::path& exe) {
  std::string name = exe.filename().native();
  if (name.empty() || !proto::utf8_valid(name)) name = "kyt-binary";
  return name;
}

// For "/opt/bin/kyt" this gives "/opt/bin/.kyt.homes.json".
fs::path install_homes_file(const fs::path& exe) {
  return folder_of(exe) / ("." + installed_file_name(exe) + ".homes.json");
}

std::expected<void, DaemonError> note_install_home(const fs::path& exe, const fs::path& releases) {
  std::error_code ec;
  // Normalizing makes "/d/x/../releases" and "/d/releases" one entry. Symlinks are not resolved,
  // so two spellings through a link can both be listed.
  const fs::path absolute = fs::absolute(releases, ec).lexically_normal();
  const std::string home = ec ? releases.native() : absolute.native();
  const fs::path file = install_homes_file(exe);
  std::vector<std::string> homes = read_homes(file);
  if (std::find(homes.begin(), homes.end(), home) != homes.end()) return {};
  homes.push_back(home);
  if (auto written = write_homes(file, homes); !written)
    return std::unexpected(fmt::format("note this data home in {}: {}", proto::utf8_lossy(file.native()),
                                       written.error().message()));
  return {};
}

// Builds two results in one pass: `still`, the homes that stay listed, and `kept`, the file names
// to keep. A home that reaches a `continue` without being pushed to `still` is dropped from the
// list.
std::vector<std::string> builds_kept_for_homes(const fs::path& exe, const fs::path& applying) {
  const fs::path folder = folder_of(exe);
  const fs::path file = install_homes_file(exe);
  const std::vector<std::string> homes = read_homes(file);
  std::vector<std::string> still;
  std::vector<std::string> kept;
  std::error_code absolute_ec;
  const fs::path applying_home = applying.empty() ? fs::path() : fs::absolute(applying, absolute_ec).lexically_normal();
  for (const auto& home : homes) {
    std::error_code same_home_ec;
    if (!applying.empty() && (home == applying_home.native() || fs::equivalent(home, applying, same_home_ec)))
      still.push_back(home);
    // A record this process may not read is not known to name nothing: that
    // home stays listed (remove_unpinned_kept_builds keeps every build then).
    if (record_unreadable(home)) {
      // `homes` has no duplicates, so if this home was already pushed as the applying one it is
      // the last element, and checking back() is enough.
      if (still.empty() || still.back() != home) still.push_back(home);
      continue;
    }
    const auto named = way_back_of(read_applied_state(home));
    if (!named) continue;
    const fs::path build(*named);
    const fs::path build_folder = build.parent_path().empty() ? fs::path(".") : build.parent_path();
    std::error_code same_ec;
    // With `exe` in /opt/b, a record naming /opt/a/kyt.old-3 keeps nothing here. A comparison that
    // fails, as when the build's folder is gone, counts as another folder.
    if (!fs::equivalent(build_folder, folder, same_ec) || same_ec) continue;
    if (still.empty() || still.back() != home) still.push_back(home);
    kept.push_back(build.filename().native());
  }
  // `still` is a subset of `homes` in the same order, so equal sizes mean equal lists and no write
  // is needed. A failed write leaves stale homes that the next call examines again.
  if (still.size() != homes.size()) (void)write_homes(file, still);
  return kept;
}

// A digest match returns at once. A landed swap without a staged digest is weaker evidence, so the
// first such home is remembered and returned after the whole list gave no match.
std::optional<HomeInstall> other_home_that_installed(const fs::path& exe, const fs::path& releases) {
  const auto installed = proto::file_sha256_hex(exe);
  if (!installed) return std::nullopt;
  std::optional<HomeInstall> landed_unsigned;
  for (const auto& home : read_homes(install_homes_file(exe))) {
    std::error_code same_ec;
    if (fs::equivalent(home, releases, same_ec)) continue;
    const auto record = read_applied_state(home);
    if (!record) continue;
    std::optional<std::uint64_t> version;
    std::optional<std::string> digest;
    if (const auto* pending = std::get_if<AppliedPending>(&*record)) {
      version = pending->version;
      // A swap of that home that landed in this folder installed the file
      // there, also once its staged release (which signs the digest) moved
      // on; a home whose record gives the digest tells it surer.
      const auto swapped = swapped_executable_path(pending->rollback_binary, pending->version);
      std::error_code here_ec;
      if (!landed_unsigned && swapped && fs::equivalent(*swapped, exe, here_ec) &&
          !staged_artifact_sha256(home, *version) && pending_swap_state(home, *pending) == PendingSwap::Landed)
        landed_unsigned = HomeInstall{home, *version};
    }
    if (const auto* done = std::get_if<AppliedDone>(&*record)) {
      version = done->version;
      digest = done->artifact_sha256;
    }
    // A record that is neither pending nor promoted, such as a rollback, sets no version and
    // claims no install.
    if (!version) continue;
    // A promoted record may carry no digest; the one staged for its version then stands in.
    if (!digest) digest = staged_artifact_sha256(home, *version);
    if (digest && *digest == *installed) return HomeInstall{home, *version};
  }
  return landed_unsigned;
}

std::optional<HomeTrial> other_home_on_trial(const fs::path& exe, const fs::path& releases) {
  for (const auto& home : read_homes(install_homes_file(exe))) {
    std::error_code same_ec;
    if (fs::equivalent(home, releases, same_ec)) continue;
    const auto record = read_applied_state(home);
    if (!record) continue;
    // The list holds releases folders, while the daemon and finish locks are looked up from the
    // folder above.
    const fs::path data_home = fs::path(home).parent_path();
    const auto finisher = finish_trial_holder(finish_lock_path(data_home));
    HomeTrial trial{home, 0, {}};
    std::optional<fs::path> installed;
    if (const auto* pending = std::get_if<AppliedPending>(&*record)) {
      installed = swapped_executable_path(pending->rollback_binary, pending->version);
      trial.version = pending->version;
      std::error_code ec;
      if (!installed || !fs::equivalent(*installed, exe, ec)) continue;
      if (pending_swap_state(home, *pending) != PendingSwap::Landed) continue;
      // Pushed before the finisher below, which keeps the daemon first in `deciders`.
      if (const auto holder = instance_holder(platform::daemon_lock_path(data_home)))
        trial.deciders.push_back(holder->pid);
    } else if (const auto* back = std::get_if<AppliedRolledBack>(&*record); back && finisher) {
      // The --finish that saw this rollback restarts its daemon onto the
      // build put back: that build stays installed until it has.
      trial.version = back->quarantine_version;
      std::error_code ec;
      // This record's path is compared with `exe` directly, whereas a pending record's path must
      // first go through swapped_executable_path.
      if (!fs::equivalent(fs::path(back->rollback_binary), exe, ec)) continue;
    } else {
      continue;
    }
    if (finisher) trial.deciders.push_back(*finisher);
    trial.finisher = finisher;
    // With no live process to decide the trial, a caller would have nothing to wait for, so the
    // search moves on to the next home.
    if (trial.deciders.empty()) continue;
    return trial;
  }
  return std::nullopt;
}

}  // namespace kyt::daemon
