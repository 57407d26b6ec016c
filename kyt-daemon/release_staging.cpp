#include "kyt-daemon/release_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-json/json_codec.h"
#include "kyt-platform/folder_access.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/step_pause.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-platform/same_file.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNothingStaged = "no complete staged update";

std::optional<proto::SignedRelease> read_envelope(const fs::path& releases) {
  auto text = store::read_text_file(releases / "release.json");
  if (!text) return std::nullopt;
  auto envelope = proto::SignedRelease::deserialize(*text);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

// The staged metadata as a JSON object.
std::optional<json::Value> staged_metadata(const fs::path& releases) {
  auto envelope = read_envelope(releases);
  if (!envelope) return std::nullopt;
  auto value = json::parse(envelope->metadata_json);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<std::string, DaemonError> read_bytes(const fs::path& path) {
  auto bytes = store::read_text_file(path, store::kNoSizeBound);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

std::expected<void, DaemonError> write_in(const fs::path& folder, const fs::path& file, std::string_view bytes) {
  if (auto made = platform::create_private_dir_all(folder); !made) return std::unexpected(made.error().message());
  if (auto written = platform::replace_file(file, bytes); !written) return std::unexpected(written.error().message());
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string artifact_file_name(std::string_view platform) {
  std::string name;
  for (char c : platform) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    name += keep ? c : '_';
  }
  return name + ".bin";
}

std::optional<StagedRelease> load_staged_release(const fs::path& releases) {
  auto envelope = read_envelope(releases);
  if (!envelope) return std::nullopt;
  if (auto set = json::from_str<proto::UpdateSetMetadata>(envelope->metadata_json)) {
    for (const auto& [platform, artifact] : set->artifacts) {
      if (is_file(releases / "artifacts" / artifact_file_name(platform)))
        return proto::SignedUpdateSet{std::move(envelope->metadata_json), std::move(envelope->signature_hex)};
    }
    return std::nullopt;
  }
  if (!is_file(releases / "artifact.bin")) return std::nullopt;
  return std::move(*envelope);
}

std::optional<std::uint64_t> staged_release_version(const fs::path& releases) {
  auto m = staged_metadata(releases);
  if (!m) return std::nullopt;
  const json::Value* v = m->find("version");
  if (v == nullptr || v->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return v->as_u64();
}

std::optional<std::string> staged_channel(const fs::path& releases) {
  auto m = staged_metadata(releases);
  if (!m) return std::nullopt;
  const json::Value* v = m->find("channel");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> staged_product_version(const fs::path& releases) {
  auto m = staged_metadata(releases);
  if (!m) return std::nullopt;
  const json::Value* v = m->find("product_version");
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

std::expected<std::string, DaemonError> read_staged_artifact(const fs::path& releases, std::string_view platform) {
  auto staged = load_staged_release(releases);
  if (!staged) return std::unexpected(std::string(kNothingStaged));
  if (std::holds_alternative<proto::SignedRelease>(*staged)) return read_artifact_bin(releases);
  return read_bytes(releases / "artifacts" / artifact_file_name(platform));
}

std::expected<std::string, DaemonError> read_artifact_bin(const fs::path& releases) {
  return read_bytes(releases / "artifact.bin");
}

std::optional<std::string> read_platform_stamp(const fs::path& releases) {
  auto text = store::read_text_file(releases / "platform.json");
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  const json::Value* p = value->find("platform");
  if (p == nullptr || !p->is_string()) return std::nullopt;
  return p->as_string();
}

std::expected<void, DaemonError> stage_update_set(const fs::path& releases, const proto::SignedUpdateSet& set,
                                                  const std::map<std::string, std::string>& artifacts) {
  const fs::path folder = releases / "artifacts";
  if (auto made = platform::create_private_dir_all(folder); !made) return std::unexpected(made.error().message());
  remove_quietly(releases / "artifact.bin");
  remove_quietly(releases / "platform.json");
  for (const auto& [platform, bytes] : artifacts) {
    if (auto w = write_in(folder, folder / artifact_file_name(platform), bytes); !w) return w;
  }
  return write_in(releases, releases / "release.json", json::to_string_pretty(set));
}

std::expected<void, DaemonError> stage_update_set_files(const fs::path& releases, const proto::SignedUpdateSet& set,
                                                        const std::map<std::string, fs::path>& artifact_files) {
  const fs::path folder = releases / "artifacts";
  if (auto made = platform::create_private_dir_all(folder); !made) return std::unexpected(made.error().message());
  remove_quietly(releases / "artifact.bin");
  remove_quietly(releases / "platform.json");
  for (const auto& [platform, file] : artifact_files) {
    const fs::path target = folder / artifact_file_name(platform);
    if (::rename(file.c_str(), target.c_str()) != 0)
      return std::unexpected(fmt::format("move {} into place: {}", proto::utf8_lossy(target.native()),
                                         std::strerror(errno)));
  }
  return write_in(releases, releases / "release.json", json::to_string_pretty(set));
}

std::expected<void, DaemonError> stage_single_release(const fs::path& releases, const proto::SignedRelease& release,
                                                      std::string_view artifact) {
  if (auto made = platform::create_private_dir_all(releases); !made) return std::unexpected(made.error().message());
  remove_quietly(releases / "artifacts");
  remove_quietly(releases / "platform.json");
  if (auto w = write_in(releases, releases / "artifact.bin", artifact); !w) return w;
  return write_in(releases, releases / "release.json", json::to_string_pretty(release));
}

namespace {

// The folder's entries reach the disk: a rename is kept across a crash.
void sync_install_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string path_text(const fs::path& path) { return proto::utf8_lossy(path.native()); }

// Whether two paths hold the same build: one file, or the same bytes.
bool same_build(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (platform::same_file(sa, sb)) return true;
  if (sa.st_size != sb.st_size) return false;
  const auto ha = proto::file_sha256_hex(a);
  return ha && ha == proto::file_sha256_hex(b);
}

// Whether the file at `file` is in its folder under another name as well
// (another kept build linked to it): replacing `file` leaves that build
// there for whatever runs it.
bool also_in_folder_as_another_name(const fs::path& file) {
  struct stat sf {};
  if (::lstat(file.c_str(), &sf) != 0 || !S_ISREG(sf.st_mode) || sf.st_nlink < 2) return false;
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // A folder that cannot be listed shows no other name: the build then
  // counts as run by others, which holds it.
  const auto listed = platform::list_folder(folder);
  for (const auto& entry : listed.value_or(std::vector<fs::directory_entry>{})) {
    if (entry.path().filename() == file.filename()) continue;
    if (platform::same_file(sf, entry.path(), platform::SameFileLinks::NoFollow)) return true;
  }
  return false;
}

// Keeps the build at `exe` also at `aside`: a hard link, or a durable copy
// where the file system has no links. The OS error, or 0.
int keep_aside(const fs::path& exe, const fs::path& aside, mode_t mode) {
  if (::link(exe.c_str(), aside.c_str()) == 0) return 0;
  const int err = errno;
  if (err != EPERM && err != EMLINK && err != EXDEV && err != ENOTSUP && err != EOPNOTSUPP) return err;
  auto bytes = store::read_text_file(exe, store::kNoSizeBound);
  if (!bytes) return bytes.error().os_error != 0 ? bytes.error().os_error : err;
  if (auto copied = platform::replace_file_durable(aside, *bytes, mode); !copied)
    return copied.error().os_error != 0 ? copied.error().os_error : EIO;
  return 0;
}

// For a swap that found no room: "; the folder keeps <file> (<size>, <what>)"
// for each build kept beside `exe` that holds room of its own (not a link
// to another file there), so the line says what takes the space; "" when
// there is none.
std::string kept_builds_room_note(const fs::path& exe) {
  const std::string name = installed_file_name(exe);
  const fs::path folder = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  std::string note;
  // A folder that cannot be listed adds nothing to the note.
  const auto listed = platform::list_folder(folder);
  for (const auto& entry : listed.value_or(std::vector<fs::directory_entry>{})) {
    const std::string file = entry.path().filename().native();
    const bool old = file.starts_with(name + ".old-");
    const bool quarantined = file.starts_with(name + ".quarantined-");
    if (!old && !quarantined) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) continue;
    const double mib = static_cast<double>(st.st_blocks) * 512.0 / (1024.0 * 1024.0);
    note += fmt::format("{} {} ({:.1f} MiB, {})", note.empty() ? "; the disk's room is held by" : ",",
                        path_text(entry.path()), mib,
                        old ? "a previous build kept for a rollback" : "a failed build a process still runs");
  }
  return note;
}

// Removes the builds earlier updates kept beside `exe` ("<name>.old-<digits>"),
// all but `aside`, the one just kept, `named`, one the replaced record
// names, and those remove_unpinned_kept_builds keeps.
void remove_older_kept_builds(const fs::path& exe, const fs::path& aside, const std::optional<std::string>& named) {
  std::vector<std::string> keep{aside.filename()};
  if (named) keep.push_back(*named);
  remove_unpinned_kept_builds(exe, keep);
}

}  // namespace

std::vector<platform::Pid> runners_besides_this_home(const fs::path& releases, const fs::path& path) {
  std::vector<platform::Pid> runners = platform::processes_running_file(path);
  if (runners.empty()) return runners;
  const auto holder = instance_holder(platform::daemon_lock_path(releases.parent_path()));
  if (!holder) {
    std::erase(runners, static_cast<platform::Pid>(::getpid()));
    return runners;
  }
  std::vector<platform::Pid> own = platform::descendant_pids(holder->pid);
  own.push_back(holder->pid);
  own.push_back(static_cast<platform::Pid>(::getpid()));  // this apply, started from it
  std::erase_if(runners, [&](platform::Pid pid) { return std::find(own.begin(), own.end(), pid) != own.end(); });
  return runners;
}

std::string runners_text(const std::vector<platform::Pid>& pids) {
  if (pids.empty()) return "no process";
  std::string command = platform::process_command_line(pids.front()).value_or("?");
  if (command.size() > 120) command = command.substr(0, 117) + "...";
  std::string text = fmt::format("process {} ({})", pids.front(), proto::terminal_safe_line(proto::utf8_lossy(command)));
  if (pids.size() > 1) text += fmt::format(" and {} more", pids.size() - 1);
  return text;
}

KeptBuildHold kept_build_hold(const fs::path& releases, const fs::path& exe, const fs::path& aside,
                              bool besides_own_record) {
  const auto own = read_applied_state(releases);
  const bool own_names = way_back_of(own) == path_text(aside);
  // A promoted record's way back is the next swap's to replace: that swap
  // keeps the build it replaces instead.
  if (own_names && !besides_own_record && !std::holds_alternative<AppliedDone>(*own))
    return {KeptBuildUse::ThisHomesRecord, {}};
  // builds_kept_for_homes names this home's way back too, and keeps this
  // home listed, whose swap noted it before its record names a way back.
  const auto kept = builds_kept_for_homes(exe, releases);
  const auto times = std::count(kept.begin(), kept.end(), aside.filename().native());
  if (times > (own_names ? 1 : 0)) return {KeptBuildUse::AnotherHomesRecord, {}};
  // A record of another home this process may not read may name it.
  if (!unreadable_homes(exe, releases).empty()) return {KeptBuildUse::AnotherHomesRecord, {}};
  if (!platform::file_run_by_any_process(aside)) return {KeptBuildUse::Free, {}};
  // One that only this home's own daemon runs (a link an apply of this home
  // left when it was killed before its record was written, to the build its
  // daemon ran then) is this home's to replace.
  // So is one that stays in the folder under another name (a link another
  // home's swap kept of the same build): what runs it still finds it there.
  auto runners = runners_besides_this_home(releases, aside);
  if (runners.empty() || also_in_folder_as_another_name(aside)) return {KeptBuildUse::RunByThisHome, {}};
  return {KeptBuildUse::RunByOthers, std::move(runners)};
}

std::optional<std::string> kept_build_refusal(const fs::path& aside, const KeptBuildHold& hold) {
  switch (hold.use) {
    case KeptBuildUse::ThisHomesRecord:
      return fmt::format("{} is the previous build applied-state.json keeps for a rollback; it is not replaced",
                         path_text(aside));
    case KeptBuildUse::AnotherHomesRecord:
      return fmt::format("{} is the previous build another data home that runs this kyt keeps for a rollback; it is "
                         "not replaced",
                         path_text(aside));
    case KeptBuildUse::RunByOthers:
      return fmt::format("{} is a previous build that {} still runs (the daemon of another data home, or a kyt "
                         "command started from it); it is not replaced",
                         path_text(aside), runners_text(hold.runners));
    case KeptBuildUse::Free:
    case KeptBuildUse::RunByThisHome:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> set_aside_refusal(const fs::path& releases, const fs::path& exe, std::uint64_t version) {
  const fs::path aside = kept_build_path(exe, version);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(aside, ec)) || same_build(aside, exe)) return std::nullopt;
  return kept_build_refusal(aside, kept_build_hold(releases, exe, aside, true));
}

std::expected<void, DaemonError> swap_binary(const fs::path& releases, const fs::path& exe, std::uint64_t version,
                                             std::string_view bytes, std::uint64_t now_ms) {
  const fs::path aside = kept_build_path(exe, version);
  struct stat st {};
  const mode_t mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  const fs::path record_file = releases / "applied-state.json";
  auto previous = store::read_text_file(record_file);
  const std::optional<AppliedRecord> before = read_applied_state(releases);
  // This home's record names its way back from now on: every later swap in
  // the folder, by any home, reads it there.
  if (auto noted = note_install_home(exe, releases); !noted) return std::unexpected(noted.error());
  // A file already at the kept path is the installed build itself (a link
  // left by a swap cut short) or a build kept by an earlier update; one
  // that a record still names for a rollback is never replaced.
  std::error_code exists_ec;
  if (fs::exists(fs::symlink_status(aside, exists_ec)) && !same_build(aside, exe)) {
    const KeptBuildHold hold = kept_build_hold(releases, exe, aside);
    // A build another data home's record names, or one a process still
    // runs there, is the way back of another data home that runs this `kyt`
    // and installed this release first. When the installed file holds these
    // bytes already, this home's swap is that one: only its record is
    // written, with the same kept build.
    if (hold.use != KeptBuildUse::ThisHomesRecord && hold.use != KeptBuildUse::Free) {
      const auto installed = proto::file_sha256_hex(exe);
      if (installed && *installed == sha256_hex(bytes)) {
        const AppliedPending shared{version, proto::utf8_lossy(aside.native()), now_ms,
                                    installed_release_version(releases, exe)};
        if (auto written = write_applied_state(releases, shared, true); !written)
          return std::unexpected(
              fmt::format("record applied-state.json (nothing installed): {}", written.error().message()));
        (void)write_last_outcome(releases, "apply-pending");
        return {};
      }
    }
    if (auto refused = kept_build_refusal(aside, hold))
      return std::unexpected("step current binary aside: " + *refused);
  }
  remove_quietly(aside);
  // The previous build is kept beside the installed one first: `exe` names
  // a whole executable at every moment, and the new build replaces it in one
  // rename.
  if (const int err = keep_aside(exe, aside, mode); err != 0)
    return std::unexpected(fmt::format("step current binary aside: {}{}", std::strerror(err),
                                       err == ENOSPC ? kept_builds_room_note(exe) : ""));
  sync_install_folder(exe.parent_path());
  platform::pause_at_step("aside");
  // The record that arms the trial and the rollback is on disk before the
  // rename: a swap it does not describe would run untried and could never
  // be rolled back. When the rename then fails, the record it replaced is
  // put back; when that cannot be written (a full disk), the pending record
  // is removed, which needs no room, so no record names a swap that did not
  // happen. What was done is added to the error.
  const auto put_back_record = [&]() -> std::string {
    if (previous) {
      auto restored = platform::replace_file_durable(record_file, *previous);
      if (restored) return "";
      std::error_code ec;
      fs::remove(record_file, ec);
      if (!ec)
        return fmt::format("; the previous applied-state.json could not be put back ({}), so it was removed",
                           restored.error().message());
      return fmt::format("; applied-state.json still records this swap as pending: it could not be put back ({}) "
                         "nor removed ({})",
                         restored.error().message(), ec.message());
    }
    std::error_code ec;
    fs::remove(record_file, ec);
    if (!ec) return "";
    return fmt::format("; applied-state.json still records this swap as pending: it could not be removed ({})",
                       ec.message());
  };
  std::optional<std::string> record_error;
  bool recorded = false;
  const AppliedPending pending{version, proto::utf8_lossy(aside.native()), now_ms,
                               installed_release_version(releases, exe)};
  auto landed = platform::write_file_atomic(exe, bytes, true, mode, [&]() -> platform::PlatformResult<void> {
    platform::pause_at_step("write");
    auto written = write_applied_state(releases, pending, true);
    if (!written) {
      record_error = written.error().message();
      return written;
    }
    recorded = true;
    platform::pause_at_step("record");
    return {};
  });
  if (!landed) {
    // `exe` still holds the previous build: the kept link goes again.
    if (same_build(aside, exe)) remove_quietly(aside);
    if (record_error)
      return std::unexpected(fmt::format("record applied-state.json (nothing installed): {}", *record_error));
    const std::string record_note = recorded ? put_back_record() : "";
    const std::string room = landed.error().os_error == ENOSPC ? kept_builds_room_note(exe) : "";
    return std::unexpected(
        fmt::format("land new binary (rolled back): {}{}{}", landed.error().message(), record_note, room));
  }
  platform::pause_at_step("swap");
  (void)write_last_outcome(releases, "apply-pending");
  // The new record names the build just kept; the one it replaced may name
  // a build a rollback could not put back yet (a promoted record's way back
  // is this swap's to replace). Every other kept build goes.
  const bool undecided = before && !std::holds_alternative<AppliedDone>(*before);
  remove_older_kept_builds(exe, aside, undecided ? way_back_of(before) : std::nullopt);
  return {};
}

void remove_unpinned_kept_builds(const fs::path& exe, const std::vector<std::string>& keep) {
  const std::string name = installed_file_name(exe);
  const std::string prefix = name + ".old-";
  const std::string quarantined = name + ".quarantined-";
  const fs::path folder = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  std::vector<std::string> kept = builds_kept_for_homes(exe);
  // While the folder lists a home whose record this process may not read
  // (another user's), any build may be its way back or run by its daemon.
  if (!unreadable_homes(exe).empty()) return;
  for (const auto& build : keep) {
    const fs::path path(build);
    if (!path.has_parent_path()) {
      kept.push_back(build);
      continue;
    }
    std::error_code same_ec;
    if (fs::equivalent(path.parent_path(), folder, same_ec) || same_ec) kept.push_back(path.filename());
  }
  // A folder that cannot be listed has nothing removed from it.
  const auto listed = platform::list_folder(folder);
  for (const auto& entry : listed.value_or(std::vector<fs::directory_entry>{})) {
    const std::string file = entry.path().filename().native();
    // No record names a quarantined build: it stays only while a process
    // runs it.
    const bool is_quarantined = file.starts_with(quarantined);
    const std::size_t digits = is_quarantined ? quarantined.size() : prefix.size();
    if ((!is_quarantined && !file.starts_with(prefix)) || file.size() == digits) continue;
    if (file.find_first_not_of("0123456789", digits) != std::string::npos) continue;
    if (!is_quarantined && std::find(kept.begin(), kept.end(), file) != kept.end()) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    // A build some process runs (the daemon of another data home that uses
    // this folder, still on the build it started with, or a `kyt rc` client
    // started before an update) stays until nothing runs it.
    if (platform::file_run_by_any_process(entry.path())) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

std::optional<std::uint64_t> installed_release_version(const fs::path& releases, const fs::path& exe) {
  const auto applied = read_applied_version(releases);
  if (!applied) return std::nullopt;
  std::optional<std::string> digest;
  if (const auto record = read_applied_state(releases)) {
    if (const auto* done = std::get_if<AppliedDone>(&*record); done && done->version == *applied)
      digest = done->artifact_sha256;
  }
  if (!digest) digest = staged_artifact_sha256(releases, *applied);
  if (digest) {
    if (const auto actual = proto::file_sha256_hex(exe); actual && *actual != *digest) return std::nullopt;
  }
  return applied;
}

std::optional<fs::path> swapped_executable_path(const fs::path& rollback_binary, std::uint64_t version) {
  const std::string aside_name = rollback_binary.filename().native();
  const std::string suffix = fmt::format(".old-{}", version);
  if (aside_name.size() <= suffix.size() || !aside_name.ends_with(suffix)) return std::nullopt;
  return rollback_binary.parent_path() / aside_name.substr(0, aside_name.size() - suffix.size());
}

PendingSwap pending_swap_state(const fs::path& releases, const AppliedPending& pending) {
  const std::optional<fs::path> installed = swapped_executable_path(pending.rollback_binary, pending.version);
  if (!installed) return PendingSwap::Landed;  // not a name the swap makes: nothing to tell by
  const fs::path& kept = pending.rollback_binary;
  const auto digest = staged_artifact_sha256(releases, pending.version);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(kept, ec))) {
    // A restore moved the kept build back: the installed file says which
    // build it is.
    if (digest) {
      if (const auto actual = proto::file_sha256_hex(*installed)) return *actual == *digest ? PendingSwap::Landed : PendingSwap::Undone;
    }
    return PendingSwap::Undone;
  }
  // The kept build lies aside. The new build landed unless the installed
  // path is missing or still holds the kept build.
  if (!fs::exists(*installed, ec)) return PendingSwap::CutShort;
  if (platform::same_file(*installed, kept)) return PendingSwap::CutShort;
  if (digest) {
    if (const auto actual = proto::file_sha256_hex(*installed); actual && *actual != *digest) return PendingSwap::CutShort;
  }
  return PendingSwap::Landed;
}

std::optional<AppliedRecord> installed_applied_state(const fs::path& releases) {
  std::optional<AppliedRecord> record = read_applied_state(releases);
  const auto* pending = record ? std::get_if<AppliedPending>(&*record) : nullptr;
  if (pending == nullptr) return record;
  switch (pending_swap_state(releases, *pending)) {
    case PendingSwap::Landed:
      return record;
    case PendingSwap::Undone:
      // The previous build lies at the installed path again.
      return AppliedRolledBack{pending->version, pending->prior_version.value_or(0),
                               proto::utf8_lossy(swapped_executable_path(pending->rollback_binary, pending->version)
                                                     .value_or(fs::path(pending->rollback_binary))
                                                     .native())};
    case PendingSwap::CutShort:
      // Nothing was installed: the records read as before the apply.
      if (pending->prior_version) return AppliedDone{*pending->prior_version, std::nullopt};
      return std::nullopt;
  }
  return record;
}

namespace {

// Keeps the failed build at `exe` as quarantined_build_path when processes
// besides this home's daemon and this command run it (best effort: without
// a link or room for a copy, the rollback goes on without it).
void keep_failed_build_for_runners(const std::optional<fs::path>& releases, const fs::path& exe,
                                   const fs::path& rollback_binary, std::uint64_t version) {
  std::vector<platform::Pid> runners;
  if (releases) {
    runners = runners_besides_this_home(*releases, exe);
  } else {
    runners = platform::processes_running_file(exe);
    std::erase(runners, static_cast<platform::Pid>(::getpid()));
  }
  if (runners.empty()) return;
  const fs::path kept = quarantined_build_path(exe, version);
  struct stat se {};
  if (::stat(exe.c_str(), &se) != 0) return;
  // The installed path holding the kept build itself stays as it is.
  if (platform::same_file(se, rollback_binary)) return;
  struct stat sk {};
  if (::lstat(kept.c_str(), &sk) == 0) {
    if (platform::same_file(sk, se)) return;
    // One an earlier rollback kept that nothing runs any more makes room.
    if (platform::file_run_by_any_process(kept)) return;
    remove_quietly(kept);
  }
  if (keep_aside(exe, kept, se.st_mode & 07777) == 0) sync_install_folder(kept.parent_path());
}

}  // namespace

fs::path kept_build_path(const fs::path& exe, std::uint64_t version) {
  return exe.parent_path() / fmt::format("{}.old-{}", installed_file_name(exe), version);
}

fs::path quarantined_build_path(const fs::path& exe, std::uint64_t version) {
  const std::string name = installed_file_name(exe);
  return exe.parent_path() / fmt::format("{}.quarantined-{}", name, version);
}

std::optional<std::uint64_t> quarantined_build_run_by(platform::Pid pid, const fs::path& exe) {
  const std::string name = installed_file_name(exe);
  const std::string prefix = name + ".quarantined-";
  const fs::path folder = exe.parent_path().empty() ? fs::path(".") : exe.parent_path();
  // A folder that cannot be listed shows no quarantined build run.
  const auto listed = platform::list_folder(folder);
  for (const auto& entry : listed.value_or(std::vector<fs::directory_entry>{})) {
    const std::string file = entry.path().filename().native();
    if (!file.starts_with(prefix) || file.size() == prefix.size() || file.size() - prefix.size() > 19) continue;
    if (file.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    if (platform::process_runs_file(pid, entry.path())) return std::stoull(file.substr(prefix.size()));
  }
  return std::nullopt;
}

std::expected<fs::path, DaemonError> restore_swapped_binary(const std::optional<fs::path>& releases,
                                                            const fs::path& rollback_binary, std::uint64_t version) {
  const std::optional<fs::path> exe = swapped_executable_path(rollback_binary, version);
  if (!exe)
    return std::unexpected(
        fmt::format("{} is not the copy kept by the swap to release {}", path_text(rollback_binary), version));
  struct stat st {};
  if (::lstat(rollback_binary.c_str(), &st) != 0) {
    const int err = errno;
    // A rollback whose record could not be written already moved it back,
    // unless the installed file is still the failed build: then the way
    // back is gone (removed by another data home's swap or settle) and
    // nothing was put back.
    struct stat installed {};
    if (err == ENOENT && ::stat(exe->c_str(), &installed) == 0 && S_ISREG(installed.st_mode)) {
      const auto failed = releases ? staged_artifact_sha256(*releases, version) : std::nullopt;
      if (failed && proto::file_sha256_hex(*exe) == *failed)
        return std::unexpected(fmt::format("the previous build {} is gone and {} still holds the failed build of "
                                           "release {}; nothing was put back",
                                           path_text(rollback_binary), path_text(*exe), version));
      return *exe;
    }
    return std::unexpected(fmt::format("read {}: {}", path_text(rollback_binary), std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file", path_text(rollback_binary)));
  // The daemons of other data homes started from the failed build while it
  // was on trial here, and commands started from it, run it after the
  // rename too: it stays in the folder while they do.
  keep_failed_build_for_runners(releases, *exe, rollback_binary, version);
  // A rename within the folder: it needs no room on a full disk, and the
  // path holds one whole executable at every moment.
  if (::rename(rollback_binary.c_str(), exe->c_str()) != 0)
    return std::unexpected(
        fmt::format("move {} back to {}: {}", path_text(rollback_binary), path_text(*exe), std::strerror(errno)));
  sync_install_folder(exe->parent_path());
  return *exe;
}

}  // namespace kyt::daemon
