#pragma once
// The staged release in the releases folder (`<data home>/releases`):
// - "release.json": the staged SignedUpdateSet or SignedRelease, pretty JSON;
// - "artifacts/<platform>.bin": a staged set's artifact per platform;
// - "artifact.bin": a staged single release's artifact;
// - "platform.json": {"platform": triple}, the stamp of a single release left
//   by an earlier installation; read, never written.
// The writers put release.json last, so the signed metadata never names
// files not yet written; the readers give nullopt for anything missing or
// undecodable. Also the executable swap that installs an artifact.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-daemon/daemon_error.h"
#include "kyt-daemon/release_applied_state.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/update_set.h"

namespace kyt::daemon {

// What the folder holds ready to install.
using StagedRelease = std::variant<proto::SignedRelease, proto::SignedUpdateSet>;

// "<platform>.bin" with every character but ASCII letters, digits, '-', '.'
// and '_' replaced by '_'.
std::string artifact_file_name(std::string_view platform);

// A set when release.json's metadata reads as an update set and the artifact
// of one of its platforms exists (sorted order); a single when it does not
// read as a set and artifact.bin exists; else nullopt.
std::optional<StagedRelease> load_staged_release(const std::filesystem::path& releases);
// The version, channel and product version (an empty one is none) of the
// staged metadata, either form.
std::optional<std::uint64_t> staged_release_version(const std::filesystem::path& releases);
std::optional<std::string> staged_channel(const std::filesystem::path& releases);
std::optional<std::string> staged_product_version(const std::filesystem::path& releases);
// A staged set's artifact of `platform`, a staged single's artifact.bin
// whatever the platform; "no complete staged update" when nothing is staged,
// else the read error.
std::expected<std::string, DaemonError> read_staged_artifact(const std::filesystem::path& releases,
                                                             std::string_view platform);
std::expected<std::string, DaemonError> read_artifact_bin(const std::filesystem::path& releases);
// The platform member of platform.json.
std::optional<std::string> read_platform_stamp(const std::filesystem::path& releases);

// Stages a set: artifacts/ made, artifact.bin and platform.json removed,
// each platform's bytes written, release.json last. The first error's text.
std::expected<void, DaemonError> stage_update_set(const std::filesystem::path& releases,
                                                  const proto::SignedUpdateSet& set,
                                                  const std::map<std::string, std::string>& artifacts);
// stage_update_set with each platform's artifact in a file already written
// (on the releases folder's file system): the files are moved into place.
std::expected<void, DaemonError> stage_update_set_files(const std::filesystem::path& releases,
                                                        const proto::SignedUpdateSet& set,
                                                        const std::map<std::string, std::filesystem::path>& artifact_files);
// Stages a single release: artifacts/ and platform.json removed, artifact.bin
// written, release.json last.
std::expected<void, DaemonError> stage_single_release(const std::filesystem::path& releases,
                                                      const proto::SignedRelease& release, std::string_view artifact);

// The processes that run `path`, apart from this one and the daemon of the
// data home whose releases folder is `releases` (its broker and what runs
// under it): a build only those run is this home's to replace, since its
// apply restarts that daemon or its brain onto the new build.
std::vector<platform::Pid> runners_besides_this_home(const std::filesystem::path& releases,
                                                     const std::filesystem::path& path);
// "process <pid> (<its command line, terminal-safe>)" for the first of
// `pids`, with " and <n> more" for the rest.
std::string runners_text(const std::vector<platform::Pid>& pids);

// What holds a build an earlier swap kept at `aside` beside `exe` (a file
// there that is not the installed build): this home's record names it for a
// rollback (a pending or rolled-back record; a promoted record's way back is
// the next swap's to replace), another noted data home's record names it,
// processes run it (only this home's daemon and this command, or others too:
// `runners`), or nothing. `besides_own_record`: what holds it once this
// home's record no longer names it (a settle drops a cut-short one).
enum class KeptBuildUse { Free, ThisHomesRecord, AnotherHomesRecord, RunByThisHome, RunByOthers };
struct KeptBuildHold {
  KeptBuildUse use = KeptBuildUse::Free;
  std::vector<platform::Pid> runners;
};
KeptBuildHold kept_build_hold(const std::filesystem::path& releases, const std::filesystem::path& exe,
                              const std::filesystem::path& aside, bool besides_own_record = false);
// Why a swap that installs other bytes than `exe` holds does not replace the
// kept build `hold` tells of ("<aside> is the previous build … ; it is not
// replaced"); nullopt when it may.
std::optional<std::string> kept_build_refusal(const std::filesystem::path& aside, const KeptBuildHold& hold);

// What an apply of this home that installs release `version` (again) over
// the other build `exe` holds would be refused for at its set-aside step
// (kept_build_refusal of "<name>.old-<version>"), this home's own record
// aside, which that apply settles or replaces; nullopt when nothing stands
// in its way.
std::optional<std::string> set_aside_refusal(const std::filesystem::path& releases, const std::filesystem::path& exe,
                                             std::uint64_t version);

// Installs `bytes` as the executable at `exe`. The caller holds the install
// folder's lock (install_lock.h). The current build is first kept as
// "<name>.old-<version>" beside it (a hard link, else a copy; a file already
// there is removed unless it is another build that applied-state.json names
// for a rollback), then the new bytes are written durably to a temporary
// file with the old file's mode, applied-pending {version, that kept path,
// now_ms, the release the installed file holds} is written durably to
// applied-state.json, and the temporary file is renamed over `exe`: `exe`
// names a whole executable at every moment. "apply-pending" is recorded last
// (best effort), and the builds earlier swaps kept beside `exe` are removed,
// all but one the replaced record named for a rollback and those a process
// runs (the daemon of another data home that runs this folder's `kyt`) or
// the record of a data home noted in the folder names (install_homes.h;
// this home is noted first, and a failure to note it fails the swap before
// anything changed). A kept build at "<name>.old-<version>" that another
// noted home's record names, or that a process other than this home's daemon
// runs while the folder holds it under no other name, is never replaced:
// when `exe` holds `bytes` already (another data home installed this
// release first), only the pending record is written, naming it; else the
// swap fails.
// Errors (then `exe` and the record are what they were): "note this data
// home in <file>: <why>", "step current binary aside: <why>", "record applied-state.json (nothing installed):
// <os error>" or "land new binary (rolled back): <os error>".
std::expected<void, DaemonError> swap_binary(const std::filesystem::path& releases, const std::filesystem::path& exe,
                                             std::uint64_t version, std::string_view bytes, std::uint64_t now_ms);

// Removes the builds earlier swaps kept beside `exe` ("<name>.old-<digits>",
// regular files only), all but those named in `keep` (file names, or paths
// in that folder), those the records of the data homes noted in the folder
// name (install_homes.h) and those a process runs; also the quarantined
// builds rollbacks kept ("<name>.quarantined-<digits>") that no process runs
// any more. While the folder lists a data home whose record this process
// may not read (unreadable_homes), nothing is removed. The caller holds the
// install folder's lock. Errors are ignored.
void remove_unpinned_kept_builds(const std::filesystem::path& exe, const std::vector<std::string>& keep);

// The release the installed `exe` holds as the records tell it:
// applied.json's version, unless the installed file is known to hold another
// build (one put back by hand), by the digest its promotion recorded or the
// one the staged release signs for that version.
std::optional<std::uint64_t> installed_release_version(const std::filesystem::path& releases,
                                                       const std::filesystem::path& exe);

// The installed executable a swap to `version` moved aside to
// `rollback_binary` ("<name>.old-<version>" beside it): "<name>"; nullopt for
// a name the swap does not make.
std::optional<std::filesystem::path> swapped_executable_path(const std::filesystem::path& rollback_binary,
                                                             std::uint64_t version);

// Where the swap that `pending` records stands:
// - Landed: the new build is installed (the kept previous build lies aside,
//   or the installed file holds the artifact the staged release signs for
//   that version);
// - CutShort: the apply ended before the new build landed: the kept build
//   lies aside and the installed path is missing, is the kept file itself,
//   or holds other bytes than the staged release signs;
// - Undone: the kept build is gone and the installed file is not the new
//   build (a rollback put the previous build back without recording it).
enum class PendingSwap { Landed, CutShort, Undone };
PendingSwap pending_swap_state(const std::filesystem::path& releases, const AppliedPending& pending);

// The record in applied-state.json as the installed build tells it: a
// pending swap that was undone reads as rolled back (quarantined, running
// its prior version or 0); one cut short reads as the state before it
// (applied at its prior version, or no record).
std::optional<AppliedRecord> installed_applied_state(const std::filesystem::path& releases);

// Undoes `swap_binary` for a release that failed: the executable it moved
// aside to `rollback_binary` is renamed back over the failed build, which
// needs no room on the disk. When processes besides the daemon of the data
// home whose releases folder is `releases` (every process other than this
// one when that is unknown) run the failed build, it is first kept beside
// it as quarantined_build_path (a hard link, else a copy where there is
// room; best effort), so what they run stays in the folder. When the kept
// file is gone while the installed one is there, an earlier restore already
// did it, unless the installed file holds the failed build the staged
// release signs for `version` (an error: nothing was put back). The restored path, or why nothing was restored (a name the swap
// did not make, the kept file missing, or the rename's error); then the
// installed build is what it was.
std::expected<std::filesystem::path, DaemonError> restore_swapped_binary(
    const std::optional<std::filesystem::path>& releases, const std::filesystem::path& rollback_binary,
    std::uint64_t version);

// "<name>.old-<version>" beside `exe`: where the swap to release `version`
// keeps the build it replaces.
std::filesystem::path kept_build_path(const std::filesystem::path& exe, std::uint64_t version);

// "<name>.quarantined-<version>" beside `exe`: the failed build of release
// `version` a rollback kept for the processes still running it. No record
// names it, nothing offers it as a way back, and remove_unpinned_kept_builds
// removes it once no process runs it.
std::filesystem::path quarantined_build_path(const std::filesystem::path& exe, std::uint64_t version);
// The release of the quarantined build beside `exe` that process `pid` runs
// (that file, by its inode); nullopt when it runs none.
std::optional<std::uint64_t> quarantined_build_run_by(platform::Pid pid, const std::filesystem::path& exe);

}  // namespace kyt::daemon
