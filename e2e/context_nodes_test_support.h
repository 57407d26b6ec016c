#pragma once
// Paired homes (two unless a scenario names more), each with the endpoint scribe, for scenarios about the
// context that the daemons synchronise: scribe's role set with the command
// a person uses, its branch and work tree read with git, and (in
// ContextPulledWhenNudged) pulls made only when a test nudges a node.
// Header-only.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/paired_homes_test_support.h"
#include "test-support/eventually.h"

namespace kyt::testing::context_nodes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool snapshot_lists(testing::DaemonHome& home, const std::string& subnet, const std::string& endpoint) {
  return testing::read_file(home.registry_dir() / (subnet + ".json")).find("\"" + endpoint + "\"") !=
         std::string::npos;
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class ContextAcrossNodes : public ::testing::Test {
 protected:
  explicit ContextAcrossNodes(const std::vector<std::string>& names = {"alpha", "beta"})
      : nodes(names, testing::kQuickPumps, "c") {}

  PairedHomes nodes;

  fs::path role_file(testing::DaemonHome& home) const {
    return home.env.kyt_home() / "tracked" / "agents" / "scribe" / "live-role.md";
  }
  // Sets scribe's role on `home` with the command a person uses.
  void set_role(testing::DaemonHome& home, const std::string& text) {
    const fs::path file = home.env.root() / "role.txt";
    std::ofstream(file) << text;
    auto r = home.run({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "ROLE_SET:scribe (" + std::to_string(text.size()) + " bytes)\n");
  }
  std::string role_of(testing::DaemonHome& home) { return home.run({"endpoint", "role", "--id", "scribe"}).out; }
  // The conflict copies of scribe's role on `home`, by content.
  std::vector<std::string> conflict_copies(testing::DaemonHome& home) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(role_file(home).parent_path() / ".conflicts", ec))
      if (e.path().filename().string().starts_with("live-role.md.")) out.push_back(testing::read_file(e.path()));
    return out;
  }
  static testing::ProcessResult git(const fs::path& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", folder.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.env = testing::clean_env();
    return testing::run_process(argv, options);
  }
  // The commit scribe's branch is at on `home`.
  // The store that holds every context branch on `home`.
  static fs::path seed(testing::DaemonHome& home) { return home.env.kyt_home() / "tracked" / ".seed.git"; }
  std::string scribe_tip(testing::DaemonHome& home) const {
    return git(seed(home), {"rev-parse", "--verify", "--quiet", "refs/heads/a-scribe"})
        .out;
  }
  // Every end's history of scribe's branch, for failure messages.
  std::string histories() {
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      out += git(role_file(nodes[i]).parent_path(), {"log", "--graph", "--stat", "--format=%h %p %s"}).describe();
    return out;
  }
  // Read only: a status that refreshed the index would take git's index
  // lock from under the daemon's own git commands.
  std::string worktree_status(testing::DaemonHome& home) const {
    auto r = git(role_file(home).parent_path(), {"--no-optional-locks", "status", "--porcelain"});
    return r.out + r.err;
  }
  // Pairs the homes and registers scribe (and `others`) on every one.
  void pair_with_scribe_on_both(const std::vector<std::string>& others = {}) {
    ASSERT_NO_FATAL_FAILURE(nodes.start_and_pair("lab"));
    std::vector<std::string> ids{"scribe"};
    ids.insert(ids.end(), others.begin(), others.end());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (const std::string& id : ids) {
        auto r = nodes[i].run({"ready", id, "--once"});
        ASSERT_TRUE(r.exited_with(0)) << r.describe();
      }
    }
    for (std::size_t i = 1; i < nodes.size(); ++i)
      for (const std::string& id : ids)
        ASSERT_TRUE(eventually([&] { return snapshot_lists(nodes[i], "lab", id); })) << nodes.logs();
  }
  // Sets the role on A and waits until B holds the same text at the same
  // commit, with no conflict copy made on the way.
  void change_on_a_reaches_b(const std::string& text) {
    testing::DaemonHome &a = nodes[0], &b = nodes[1];
    const std::size_t copies = conflict_copies(b).size();
    ASSERT_NO_FATAL_FAILURE(set_role(a, text));
    const std::string a_tip = scribe_tip(a);
    // The branch moves before its work tree is checked out: wait for both.
    ASSERT_TRUE(eventually([&] { return scribe_tip(b) == a_tip && testing::read_file(role_file(b)) == text; }, 60s))
        << text.substr(0, 40) << "\n" << histories() << nodes.logs();
    EXPECT_EQ(conflict_copies(b).size(), copies);
  }
};

// Pulls only as a daemon starts and when its node is nudged
// (identity/sync-pull-now), so the test chooses which end merges first.
inline constexpr std::string_view kPullsWhenNudged =
    R"({"registry_pump_period_ms": 500, "notif_pump_period_ms": 500, "sync_pull_period_ms": 3600000})";

class ContextPulledWhenNudged : public ContextAcrossNodes {
 protected:
  using ContextAcrossNodes::ContextAcrossNodes;
  void SetUp() override {
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].configure(kPullsWhenNudged);
  }
  fs::path tree(testing::DaemonHome& home) const { return role_file(home).parent_path(); }
  // Nudges `home` to pull until `done` holds.
  bool pull_until(testing::DaemonHome& home, const std::function<bool()>& done,
                  std::chrono::milliseconds bound = 60s) {
    return eventually(
        [&] {
          if (done()) return true;
          std::ofstream(home.identity() / "sync-pull-now") << "";
          return false;
        },
        bound);
  }
  // Every conflict copy on `home` (any file), by name.
  std::map<std::string, std::string> copies(testing::DaemonHome& home) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tree(home) / ".conflicts", ec))
      out.emplace(e.path().filename().string(), testing::read_file(e.path()));
    return out;
  }
  // Whether scribe's branch on `home` holds `commit` (a scribe_tip answer).
  bool descends_from(testing::DaemonHome& home, const std::string& commit) const {
    const std::string id = commit.substr(0, commit.find('\n'));
    return git(seed(home), {"merge-base", "--is-ancestor", id, "a-scribe"})
        .exited_with(0);
  }
};

inline std::string header(const std::string& vector) {
  return "<!-- kyt:source=llm kyt:routed_at_ms=1700000000000 kyt:node=n1 kyt:vector=" + vector + " -->\n";
}

// The lines of `log` that begin with `prefix`.
inline std::vector<std::string> lines_with(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (log.compare(start, prefix.size(), prefix) == 0) out.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Context scenarios that write files into scribe's tree by hand.
class ContextSyncAcrossNodes : public ContextPulledWhenNudged {
 protected:
  using ContextPulledWhenNudged::ContextPulledWhenNudged;
  void write_file(testing::DaemonHome& home, const std::string& rel, const std::string& text) {
    const fs::path file = tree(home) / rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Every text of scribe's work tree on `home`: its files and its copies.
  std::multiset<std::string> texts(testing::DaemonHome& home) const {
    std::multiset<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree(home), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec)) out.insert(testing::read_file(it->path()));
    }
    return out;
  }
  // Whether scribe's work tree on `home` holds its branch's tip. A branch
  // that first arrives from a peer is made before its work tree is checked
  // out and moved into place.
  bool checked_out(testing::DaemonHome& home) const {
    const std::string tip = scribe_tip(home);
    if (tip.empty() || git(tree(home), {"rev-parse", "HEAD"}).out != tip) return false;
    auto changed = git(tree(home), {"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"});
    return changed.exited_with(0) && changed.out.empty();
  }
  // Whether every node holds `home`'s scribe tip, checked out.
  bool all_hold(testing::DaemonHome& home) {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (scribe_tip(nodes[i]) != scribe_tip(home) || !checked_out(nodes[i])) return false;
    return true;
  }
  // The files of scribe's branch on `home`, as git names their tree.
  std::string scribe_files(testing::DaemonHome& home) const {
    return git(seed(home), {"rev-parse", "--verify", "--quiet", "a-scribe^{tree}"}).out;
  }
  // Each end pulls the other until both hold the same tip, checked out. B
  // pulls first, until it holds all A's tip says: by its merge, or by a
  // merge of A's own when both ended up merging the other at once. Then
  // both pull, as either end may be the one to join two such merges.
  void settle() {
    testing::DaemonHome &a = nodes[0], &b = nodes[1];
    ASSERT_TRUE(pull_until(b, [&] {
      return (descends_from(b, scribe_tip(a)) || scribe_files(a) == scribe_files(b)) && checked_out(b);
    })) << histories() << nodes.logs();
    ASSERT_TRUE(pull_both_until_one_tip()) << histories() << nodes.logs();
  }
  // Nudges both ends to pull until both hold the same tip, checked out.
  bool pull_both_until_one_tip() {
    testing::DaemonHome &a = nodes[0], &b = nodes[1];
    return pull_until(a, [&] {
      if (scribe_tip(a) == scribe_tip(b) && checked_out(a) && checked_out(b)) return true;
      std::ofstream(b.identity() / "sync-pull-now") << "";
      return false;
    });
  }
};

}  // namespace kyt::testing::context_nodes
