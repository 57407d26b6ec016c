#pragma once
// What became of a swap a pending record names when the new build is not
// installed (PendingSwap::CutShort), told from the files and the records of
// the other data homes that apply to the same install folder: the line a
// status, a settle and the brain supervisor print for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kyt-daemon/install_homes.h"
#include "kyt-daemon/release_applied_state.h"

namespace kyt::daemon {

struct UnlandedSwap {
  enum class Kind {
    // The apply ended before the new build landed; the previous build is
    // still installed (or lies aside while the installed path is missing).
    CutShort,
    // The new build was installed, and another data home installed its
    // build over it before its trial.
    Replaced,
    // Another data home installed the build the folder holds; whether this
    // home's build landed before is not known.
    AnotherHomeInstalled,
    // The installed file is a build no data home's record names.
    Unknown,
  };
  Kind kind = Kind::CutShort;
  bool installed_missing = false;  // CutShort: the installed path is gone
  std::optional<HomeInstall> other;  // Replaced, AnotherHomeInstalled
};

UnlandedSwap unlanded_swap(const std::filesystem::path& releases, const AppliedPending& pending);

// "v<product> (release N)" when the staged release is that version, else
// "release N".
std::string release_label_in(const std::filesystem::path& releases, std::uint64_t version);

// "the apply of <label> ended before it installed the new build — the
// previous build is still installed" and its kin, without an ending stop:
// what happened, for a line's start.
std::string unlanded_swap_text(const std::filesystem::path& releases, const AppliedPending& pending,
                               const UnlandedSwap& why);

// What `kyt update apply` of this home does with release `version` now
// that the installed `exe` holds another build: "; `kyt update apply`
// installs it." (`over_other`: " — … would install <label> over it again."),
// or, when its set-aside step would refuse (set_aside_refusal), what stands
// in its way.
std::string reinstall_advice(const std::filesystem::path& releases, const std::filesystem::path& exe,
                             std::uint64_t version, bool over_other);

// What a settle of a cut-short apply did with a pending record it dropped.
struct DroppedPending {
  AppliedPending pending;
  UnlandedSwap why;
};

// "UPDATE_SETTLED: <what happened> — its pending trial is dropped; …": the
// line the command or daemon that settled it prints.
std::string dropped_pending_line(const std::filesystem::path& releases, const DroppedPending& dropped);

}  // namespace kyt::daemon
