#pragma once
// Two data homes for synchronisation tests: node A serves bundles, node B
// fetches and merges them.
#include "kyt-context/context_test_support.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_merge.h"

namespace kyt::context::testing {

class SyncTest : public ContextTest {
 protected:
  SyncTest() : a(open_store(dir_ / "a" / "tracked")), b(open_store(dir_ / "b" / "tracked")) {}

  // Writes each (path, text) into agent `id`'s work tree and commits; the new tip.
  std::string put(const ContextStore& s, std::string_view id,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path wt = ok(ensure_live_context(s, id)).parent_path();
    for (const auto& [path, text] : files) write(wt / path, text);
    EXPECT_TRUE(ok(commit_agent_context(s, id, "edit")));
    return tip(s, agent_branch(id));
  }
  std::string tip(const ContextStore& s, const std::string& branch) {
    return ok(git_branch_tip(s, branch)).value_or("");
  }
  // Bundles `branch` of `from` for `to` (with `to`'s tip as its have) and
  // fetches it into `to`; the fetched tip ("" when nothing came).
  std::string send(const ContextStore& from, const ContextStore& to, const std::string& branch) {
    const fs::path bundle = dir_ / "x.bundle";
    fs::remove(bundle);
    const std::string have = tip(to, branch);
    const std::vector<SyncWant> wants{{branch, have.empty() ? std::nullopt : std::optional<std::string>(have)}};
    if (ok(create_sync_bundle(from, bundle, wants)).empty()) return "";
    FetchedTips tips = ok(fetch_sync_bundle(to, bundle));
    return tips.count(branch) ? tips[branch] : "";
  }
  SyncMergeReport merge(const ContextStore& s, const std::string& branch, const std::string& fetched) {
    auto r = sync_merge(s, branch, fetched);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : SyncMergeReport{};
  }
  fs::path b_file(std::string_view rel) { return b.root / "agents" / "scout" / rel; }

  ContextStore a, b;
};

}  // namespace kyt::context::testing
