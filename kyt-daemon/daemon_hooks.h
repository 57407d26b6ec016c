#pragma once
// `DaemonHooks`: the supervisor's update bookkeeping over the data home.
// It reads `brain.ready`, reads and writes the applied-state files in the
// releases folder (a rollback first puts the previous executable back in
// place; a promotion records the build's digest), asks the staged release for its signed digest and the
// broker whether a controller writer is stalled. The data home is resolved
// again on every operation; every failure reads as "none" or is ignored.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kyt-daemon/brain_supervisor.h"

namespace kyt::daemon {

// Posts the rollback notice (quarantined version, running version) into
// each of this node's subnets.
using RollbackNotifier = std::function<void(std::uint64_t quarantine, std::uint64_t running)>;

class DaemonHooks final : public SupervisorHooks {
 public:
  // `home`: a fixed data home (tests); when empty the data home is resolved
  // on each call. `controller_stalled`: the broker's check, empty without a
  // broker. `notify`: empty posts nothing.
  DaemonHooks(std::optional<std::filesystem::path> home, std::function<bool()> controller_stalled,
              RollbackNotifier notify);

  std::optional<AppliedRecord> pending_apply() override;
  std::optional<std::uint64_t> ready_generation() override;
  void clear_ready() override;
  void mark_applied(std::uint64_t version) override;
  // Under the install folder's lock; a pending record of another swap (a
  // later apply) is left alone. A rollback whose record could not be
  // written (a full disk) is recorded by a later call for the same swap,
  // with the time and reason of the first; a reason gets that the data home
  // was full when it was.
  void roll_back(std::uint64_t quarantine, std::uint64_t running, const std::string& rollback_binary,
                 const std::string& reason) override;
  std::optional<std::string> ready_exe_hash() override;
  std::optional<std::string> staged_artifact_digest(std::uint64_t version) override;
  bool no_stalled_controller() override;
  PendingSwap pending_swap(const AppliedPending& pending) override;
  // unlanded_swap_text (unlanded_swap.h) over this data home's records.
  std::string unlanded_text(const AppliedPending& pending) override;
  // Writes `brain.restarts` under this process's id (removes it for 0).
  void note_restarts(std::uint64_t count, std::uint64_t since_ms, const std::string& last) override;
  // Whether an apply holds the data home's finish lock (daemon_instance.h).
  bool restart_awaited() override;
  // settle_abandoned_swap (install_lock.h) for `exe`; a pending record it
  // drops is told in the daemon's log.
  void settle_install_folder(const std::filesystem::path& exe) override;
  // home_accepts_build (build_acceptance.h) with this data home's records
  // and release-keys.json.
  bool accepts_build(const std::filesystem::path& exe) override;

 private:
  std::optional<std::filesystem::path> home() const;

  // A rollback whose previous build is back in place but whose record
  // could not be written.
  struct Unrecorded {
    std::uint64_t quarantine = 0;
    std::string rollback_binary;
    std::uint64_t at_ms = 0;
    std::string reason;
  };
  static bool data_home_full(const std::filesystem::path& dir);

  std::optional<Unrecorded> unrecorded_;
  std::optional<std::filesystem::path> home_;
  std::function<bool()> controller_stalled_;
  RollbackNotifier notify_;
};

}  // namespace kyt::daemon
