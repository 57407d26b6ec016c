#pragma once
// The steps of `update apply`: the check of what is staged against the trust
// and the applied state, the local and the broker-coordinated install, and
// the printed outcome.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-platform/file_lock.h"
#include "kyt-proto/release_check.h"

namespace kyt::cli {

struct ApplyNoUpdate {};
struct ApplyUpToDate {
  std::uint64_t version = 0;
  std::optional<std::string> product_version;
};
struct ApplyRejected {
  std::string text;
};
struct ApplyRefused {
  proto::UpdateClass update_class = proto::UpdateClass::BrainOnly;
};
struct ApplyQuarantined {
  std::uint64_t version = 0;
};
struct ApplySwapped {
  std::uint64_t version = 0;
  std::optional<std::string> product_version;
};
struct ApplyInstalled {
  std::uint64_t version = 0;
  std::optional<std::string> product_version;
  std::string kept;  // the previous build the swap kept beside the installed one
};
struct ApplyFailed {
  std::string text;
};
// A swap to release `version` is installed and waits for the daemon's
// verdict; `staged` is what the releases folder holds now.
struct ApplyOnTrial {
  std::uint64_t version = 0;
  std::uint64_t staged = 0;
  std::optional<std::string> product_version;  // the staged one's
  bool daemon_running = false;
};
using ApplyOutcome = std::variant<ApplyNoUpdate, ApplyUpToDate, ApplyRejected, ApplyRefused, ApplyQuarantined,
                                  ApplySwapped, ApplyInstalled, ApplyFailed, ApplyOnTrial>;

// Install this artifact.
struct ApplyProceed {
  std::optional<std::string> product_version;
  std::string artifact;
  std::uint64_t version = 0;
};
// Proceed, or the outcome to report without installing (Failed included).
using ApplyCheck = std::variant<ApplyProceed, ApplyOutcome>;

// Judges what `releases` holds, first match wins: nothing staged (NoUpdate),
// the staged version quarantined (a pending swap to it that a rollback undid
// included), a swap whose new build is installed and not yet judged
// (OnTrial, whatever is staged), already applied while `exe`, the installed
// executable, holds it (UpToDate), no
// trusted key, a single release without this platform's stamp, the
// signature and digests (Rejected with the error's debug form), a class
// other than BrainOnly (Refused). Writes nothing.
ApplyCheck check_release_keys(const std::filesystem::path& releases, const std::filesystem::path& keys_file,
                              const std::filesystem::path& exe);

// Both installs hold the install folder's lock from the check to the end of
// the swap (a second apply waits and says so on standard error) and first
// settle what an apply cut short left there. Neither installs a build that
// cannot run on this machine while a process other than this data home's
// daemon runs `exe` (Failed, nothing changed), nor into a folder this user
// cannot write or that data homes it cannot read run (kyt-daemon/shared_folder.h).
// The check, then the swap of `exe`: Installed, or what the check said.
// With `finishing` (the finish lock of a --finish), the swap, or a swap
// found on trial, is noted in it (note_finish_trial) before the folder's lock
// goes.
ApplyOutcome apply_update_local(const std::filesystem::path& releases, const std::filesystem::path& keys_file,
                                const std::filesystem::path& exe, const platform::FileLock* finishing = nullptr);
// The check, a broker connection (300 tries 10 ms apart), the swap and the
// broker's brain restart: Swapped, or what went wrong.
ApplyOutcome apply_update_with_broker(const std::filesystem::path& releases, const std::filesystem::path& keys_file,
                                      const std::filesystem::path& exe, std::string_view broker_socket);

// What the daemon's trial made of release `version`, read from the
// releases folder: promoted (applied), rolled back (quarantined), or not
// decided yet.
enum class TrialVerdict { Promoted, RolledBack, OnTrial };
TrialVerdict trial_verdict(const std::filesystem::path& releases, std::uint64_t version);

// "v<product version>", else "release <version>".
std::string release_label(std::uint64_t version, const std::optional<std::string>& product_version);

// Prints that a swap is on trial (exit 0 when it is the staged release, else
// UPDATE_APPLY_BUSY and 1).
int print_on_trial(const ApplyOnTrial& o);
// Prints `outcome` (not Failed) with `changelog` as the link; the exit code.
int print_apply_outcome(const ApplyOutcome& outcome, std::string_view changelog);

}  // namespace kyt::cli
