#pragma once
// Two data homes for synchronisation tests: node A serves bundles, node B
// fetches and merges them.
#include <sys/resource.h>

#include <random>

#include "kyt-context/context_test_support.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_merge.h"

namespace kyt::context::testing {

// `n` bytes that do not compress.
inline std::string noise(std::size_t n) {
  std::mt19937_64 gen(n);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The commits a bundle needs the receiver to have already ("-<id>" lines of
// its header).
inline std::vector<std::string> prerequisites(const fs::path& bundle) {
  const std::string text = kyt::testing::read_file(bundle);
  std::vector<std::string> out;
  std::size_t start = text.find('\n') + 1;
  while (start < text.size() && text[start] != '\n') {
    const std::size_t end = text.find('\n', start);
    if (text[start] == '-') out.push_back(text.substr(start + 1, 40));
    start = end + 1;
  }
  return out;
}

// While alive, every program started holds a command line of 128 KiB at
// most (the least the kernel allows; it takes a quarter of the stack
// limit), so that a test passes that limit with a few thousand names.
class SmallCommandLines {
 public:
  SmallCommandLines() {
    if (getrlimit(RLIMIT_STACK, &was_) != 0) return;
    struct rlimit small = was_;
    small.rlim_cur = 256 * 1024;
    lowered_ = setrlimit(RLIMIT_STACK, &small) == 0;
  }
  ~SmallCommandLines() {
    if (lowered_) setrlimit(RLIMIT_STACK, &was_);
  }
  SmallCommandLines(const SmallCommandLines&) = delete;
  SmallCommandLines& operator=(const SmallCommandLines&) = delete;
  bool lowered() const { return lowered_; }

 private:
  struct rlimit was_ {};
  bool lowered_ = false;
};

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
