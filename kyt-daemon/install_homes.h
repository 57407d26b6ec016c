#pragma once
// The data homes that apply updates to one install folder's executable.
// Each apply notes its data home's releases folder in
// ".<name>.homes.json" beside the executable ({"homes": [path, ...]}),
// under the folder's lock: a swap made by one home then reads every other
// home's record and keeps the previous build that record names as its way
// back, also while that home's daemon is down.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyt-daemon/daemon_error.h"

namespace kyt::daemon {

// The name the files beside `exe` are named after (its kept builds
// "<name>.old-<n>", the homes list): its file name, or "kyt-binary" for one
// that is empty or no UTF-8.
std::string installed_file_name(const std::filesystem::path& exe);

// ".<name>.homes.json" in the folder of `exe`.
std::filesystem::path install_homes_file(const std::filesystem::path& exe);

// The releases folders the folder of `exe` lists (none for a missing or
// unreadable list).
std::vector<std::string> noted_install_homes(const std::filesystem::path& exe);

// Adds `releases` (made absolute) to the folder's list when it is not there
// yet. The write's error; then the list is what it was.
std::expected<void, DaemonError> note_install_home(const std::filesystem::path& exe,
                                                   const std::filesystem::path& releases);

// The file names, in the folder of `exe`, of the previous builds the records
// of the listed homes name for a rollback. A home whose record names none
// there is dropped from the list (best effort; one whose record this
// process may not read stays), but for `applying`, the
// releases folder of the home whose swap asks: it was just noted, and its
// record names its way back only once the swap writes it.
std::vector<std::string> builds_kept_for_homes(const std::filesystem::path& exe,
                                               const std::filesystem::path& applying = {});

// The data homes noted in the folder of `exe` (not the one whose releases
// folder is `releases`) whose record this process may not read: the homes
// of other users. What such a record names is not known, so it keeps every
// build in the folder and may hold a trial there.
std::vector<std::filesystem::path> unreadable_homes(const std::filesystem::path& exe,
                                                    const std::filesystem::path& releases = {});

// Another data home noted in the folder of `exe` (not the one whose
// releases folder is `releases`) whose record says it installed the build
// `exe` holds now (its pending or promoted release, by the digest recorded
// or staged for it): that home's releases folder and the release.
struct HomeInstall {
  std::filesystem::path releases;
  std::uint64_t version = 0;
};
std::optional<HomeInstall> other_home_that_installed(const std::filesystem::path& exe,
                                                     const std::filesystem::path& releases);

// Another data home noted in the folder of `exe` (not the one whose
// releases folder is `releases`) whose trial of a build installed there is
// not decided yet, or whose `kyt update apply --finish` still restarts its
// daemon after the verdict: a pending record whose new build landed there
// while that home's daemon runs, which decides it, or while its --finish
// noted its trial (daemon_instance.h, note_finish_trial); or a rollback
// there that its --finish noted. The build on trial and the one kept to roll
// it back are that home's until then, so an apply of this home waits:
// `deciders` are the processes whose end (like a change of that home's
// applied-state.json) ends the wait: that home's daemon and its --finish
// (`finisher`, when one of them); the daemon first.
struct HomeTrial {
  std::filesystem::path releases;
  std::uint64_t version = 0;
  std::vector<std::uint32_t> deciders;
  std::optional<std::uint32_t> finisher;
};
std::optional<HomeTrial> other_home_on_trial(const std::filesystem::path& exe,
                                             const std::filesystem::path& releases);

}  // namespace kyt::daemon
