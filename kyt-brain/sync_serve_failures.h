#pragma once
// What a sync serve says when git cannot pack a branch a peer asked for (a
// damaged or missing object in the branch's history): the machine holding
// the branch says it on its own daemon log, once per branch and tip, with
// git's reason and how to repair the store; the puller only hears, in one
// short line, that the branch could not be packed there.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kyt-context/context_store.h"
#include "kyt-context/sync_bundle.h"

namespace kyt::brain {

// git's own reason in a failure text of the git runner ("git <args> failed
// (exit …): <what git wrote>"): its first "fatal: " line, else the last
// line, made one terminal-safe line of at most 300 bytes.
std::string git_failure_reason(std::string_view failure);

// Text from elsewhere as one terminal-safe line of at most `max` bytes (line
// breaks become " / "; a cut ends in "…").
std::string one_line_excerpt(std::string_view text, std::size_t max);

// "bundle failed: git cannot pack <names> on the serving machine (its
// daemon log says why)": the refusal a puller gets when no branch could be packed.
std::string unpacked_refusal(std::span<const context::UnpackedBranch> branches);

// The daemon log line of one branch that could not be packed:
// "SYNC_SERVE_FAIL:<branch>:git cannot pack this branch for peers: <reason>",
// followed, when git speaks of a damaged or missing object, by how to
// repair the store at `seed`.
std::string unpacked_line(const std::filesystem::path& seed, const context::UnpackedBranch& branch);

// Says each unpacked branch once per tip for the life of the process; safe
// to share between serving threads.
class UnpackedBranchLog {
 public:
  using Emit = std::function<void(std::string_view line)>;
  explicit UnpackedBranchLog(Emit emit) : emit_(std::move(emit)) {}

  void report(const context::ContextStore& store, std::span<const context::UnpackedBranch> branches);

 private:
  Emit emit_;
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> said_;  // branch, tip
};

}  // namespace kyt::brain
