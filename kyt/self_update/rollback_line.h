#pragma once
// What runs after a rollback, told the same way by `kyt update apply
// --finish` and `kyt daemon status`: which build the daemon's broker runs,
// found from the file its process runs, and the words for it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kyt::cli {

// The build the daemon's broker runs after release `quarantine` was rolled back.
enum class BrokerAfterRollback {
  Installed,   // the installed build: the previous build runs in every daemon process
  RolledBack,  // the build that was rolled back (a broker started from it)
  Earlier,     // another build, one it started with before the previous build was installed
  Stopped,     // no daemon holds this data home
  // The broker runs the installed build, but its brain runs another one
  // (one that another data home's swap or a rollback took from the folder).
  BrainOther,
};

// Judges the broker holding this data home's daemon lock: the bytes its
// process runs against the installed executable `installed` and against the
// artifact the staged release signs for `quarantine`; a broker on the
// installed build whose brain (the one brain.ready names, under it) runs
// other bytes is BrainOther. A process whose image cannot be read counts as
// running the installed build (nothing tells otherwise).
BrokerAfterRollback broker_after_rollback(const std::filesystem::path& releases, std::uint64_t quarantine,
                                          const std::filesystem::path& installed);

// Whether the build the rollback of `quarantine` put back at `installed` is
// not the one this data home ran when it applied it (another data home
// that runs the same `kyt` installed it meanwhile); false when that is not
// known, and when no other data home is noted in the install folder.
bool previous_build_is_another_homes(const std::filesystem::path& releases, std::uint64_t quarantine,
                                     const std::filesystem::path& installed);

// Every rollback line of release `label`: `head` (what was rolled back),
// " — ", then what runs now and that `label` stays quarantined, with the
// commands that run the previous build everywhere when the broker does not,
// and, when `another_homes` (previous_build_is_another_homes), that the
// previous build is not the one this data home ran.
std::string rolled_back_line(std::string_view head, std::string_view label, BrokerAfterRollback broker,
                             bool another_homes);

}  // namespace kyt::cli
