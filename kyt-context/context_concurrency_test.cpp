// Several processes opening the store and ensuring the same work tree at
// the same moment on a fresh data home, as command-line processes and the
// brain may.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "kyt-context/context_store.h"
#include "kyt-context/context_test_support.h"

namespace kyt::context {
namespace {

using testing::ContextTest;
using testing::ok;

TEST_F(ContextTest, EightProcessesEnsuringOneWorkTreeLeaveASoundRepository) {
  constexpr int kProcesses = 8;
  // Each git call logged with its caller and how it ended.
  write(home().parent_path() / "bin" / "git", "#!/bin/sh\nprintf '%s start %s\\n' \"$PPID\" \"$*\" >> '" +
                                                   log_path().string() + "'\n" + testing::real_git() +
                                                   " \"$@\"\nrc=$?\nprintf '%s exit %s %s\\n' \"$PPID\" \"$rc\" \"$*\" >> '" +
                                                   log_path().string() + "'\nexit $rc\n");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns once the parent closes its end
      auto store = ContextStore::open(root());
      ContextResult<fs::path> ready = store ? ensure_live_context(*store, "scout") : std::unexpected(store.error());
      // The work tree must be usable the moment ensure answers.
      const bool usable = ready && fs::exists(root() / "agents" / "scout" / ".git") &&
                          git_strict({"status", "--porcelain"}, root() / "agents" / "scout").has_value();
      if (!usable) {
        const std::string why = (ready ? std::string("work tree not usable") : ready.error().message()) + "\n";
        (void)::write(2, why.data(), why.size());
      }
      ::_exit(usable ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int succeeded = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
  }
  EXPECT_EQ(succeeded, kProcesses);

  const ContextStore store = open_store();
  const std::string seed = store.seed.string();
  EXPECT_EQ(git({"-C", seed, "fsck", "--no-progress", "--no-dangling"}), "");
  EXPECT_EQ(git({"-C", seed, "config", "core.autocrlf"}), "false");
  EXPECT_EQ(git({"-C", seed, "rev-list", "--count", "a-scout"}), "1");
  EXPECT_EQ(git({"-C", seed, "for-each-ref", "--format=%(refname)"}), "refs/heads/a-scout");
  // The bare repository and the one work tree, registered once, on its branch.
  const std::string worktrees = git({"-C", seed, "worktree", "list", "--porcelain"});
  const std::string agent = "worktree " + (root() / "agents" / "scout").string() + "\n";
  EXPECT_NE(worktrees.find(agent), std::string::npos) << worktrees;
  EXPECT_EQ(worktrees.find(agent), worktrees.rfind(agent)) << worktrees;
  EXPECT_EQ(std::ranges::count(git({"-C", seed, "worktree", "list"}), '\n'), 1) << worktrees;
  EXPECT_NE(worktrees.find("branch refs/heads/a-scout"), std::string::npos) << worktrees;

  if (HasFailure()) {
    // What each registration holds and every git call made, in order, for
    // telling which process left what.
    std::error_code ec;
    for (const auto& reg : fs::directory_iterator(store.seed / "worktrees", ec)) {
      for (const auto& f : fs::directory_iterator(reg.path(), ec)) {
        if (f.is_regular_file()) ADD_FAILURE() << f.path() << ": " << read(f.path());
      }
    }
    std::string calls;
    for (const std::string& line : take_git_log()) calls += line + "\n";
    ADD_FAILURE() << "git calls:\n" << calls;
  }

  // And it goes on working.
  write(ok(ensure_live_context(store, "scout")), "after\n");
  EXPECT_TRUE(ok(commit_agent_context(store, "scout", "after the race")));
}

}  // namespace
}  // namespace kyt::context
