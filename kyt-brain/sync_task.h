#pragma once
// The peer pump's synchronisation task: pulls from a peer the context
// branches it may share with this node (this node's own branches, and the
// agent branches of the subnet's registry).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kyt-brain/context_sync.h"
#include "kyt-brain/pump_task.h"
#include "kyt-delivery/registry_host.h"

namespace kyt::brain {

// The refs to ask `node` for: the local branches it may see, in listing
// order, then "a-<id>" for each endpoint of the subnet's registry it may
// see and not already listed.
std::vector<std::string> wanted_sync_refs(const std::vector<std::string>& local_branches,
                                          const std::optional<proto::SubnetRegistry>& registry,
                                          const SyncVisibility& visibility, std::string_view node);

// Says each branch a pull failed: "PUMP_PEER_FAIL:{node}:{branch}: {text}"
// every pull, but for a branch whose git step ran past its time limit
// (its tree too large for git) "SYNC_TREE_TOO_SLOW:{node}:{branch}: {text}"
// once, until the branch merges again; `told` holds the branches so said.
void report_pull_failures(std::string_view node, const SyncPullResult& pulled, std::set<std::string>& told,
                          const std::function<void(std::string_view line)>& emit);

class SyncTask final : public PumpTask {
 public:
  using Emit = std::function<void(std::string_view line)>;
  SyncTask(std::filesystem::path context_root, std::filesystem::path scratch, std::filesystem::path nudge,
           std::chrono::milliseconds period, std::shared_ptr<daemon::RegistryHost> host, Emit emit);

  std::chrono::milliseconds period() const override { return period_; }
  bool take_nudge() override;
  PumpResult exchange(const PumpCtx& ctx, std::string_view subnet, std::string_view node,
                      const PumpView& view) override;

 private:
  std::filesystem::path context_root_;
  std::filesystem::path scratch_;
  std::filesystem::path nudge_;
  std::chrono::milliseconds period_;
  std::shared_ptr<daemon::RegistryHost> host_;
  Emit emit_;
  // Branches whose merge ran past git's time limit, told once.
  std::mutex told_mutex_;
  std::set<std::string> told_too_slow_;
};

}  // namespace kyt::brain
