#include "kyt-cli/caller_identity.h"

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <utility>
#include <vector>

#include "kyt-codec/utf8.h"
#include "kyt-platform/folder_access.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !proto::utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

// The id whose perch records `session`; an error when the tree cannot be
// read, as the perch that records it may be in what was not read.
std::expected<std::optional<std::string>, std::string> by_session(const std::string& session, const fs::path& ulkery) {
  auto tree = store::list_perch_tree(ulkery);
  if (!tree) return std::unexpected(std::move(tree.error()));
  for (const auto& perch : *tree) {
    auto info = store::read_info_json(perch);
    if (info && info->session_id == session) return info->id;
  }
  return std::nullopt;
}

std::optional<std::string> by_ancestry(const fs::path& ulkery) {
  auto ancestors = platform::ancestor_pids();
  if (ancestors.empty()) return std::nullopt;
  std::vector<std::pair<std::string, platform::Pid>> candidates;
  // Perches that cannot be listed name no one: no id is guessed.
  auto entries = platform::list_folder(ulkery);
  if (!entries) return std::nullopt;
  for (const fs::directory_entry& entry : *entries) {
    auto info = store::read_info_json(entry.path());
    if (!info) continue;
    if (auto pid = info->pid.number(); pid && platform::pid_alive(*pid)) candidates.emplace_back(info->id, *pid);
    if (info->parent_pid && platform::pid_alive(*info->parent_pid))
      candidates.emplace_back(info->id, *info->parent_pid);
  }
  for (auto a : ancestors)
    for (const auto& [id, pid] : candidates)
      if (pid == a) return id;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_self_id() {
  fs::path ulkery = store::ulkery_dir();
  if (auto session = env_text("ULK_SESSION_ID")) {
    // A session whose perch cannot be looked for is no one's known id:
    // another id found by ancestry could be a parent's.
    auto id = by_session(*session, ulkery);
    if (!id) return std::nullopt;
    if (*id) return *id;
  }
  if (auto agent = env_text("KYT_AGENT_ID")) return agent;
  return by_ancestry(ulkery);
}

}  // namespace kyt::cli
