#include "kyt-shell/stdin_spool_sweep.h"

#include <gtest/gtest.h>

#include "kyt-shell/shell_test_support.h"
#include "kyt-store/spool.h"

namespace kyt::shell {
namespace {

using testing::PerchTree;

class StdinSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = tree.add_owner_with_shell("own", "box");
    folder = tree.folder("own", name);
    adapters = {adapter(runtime::CommandReceipt::std_in)};
    // Reads the fixture's folder at call time, not the owner and shell it is given, so a test that
    // sweeps another shell must point folder at it first. Marking the rows delivered is what makes
    // the next pass count zero pending.
    deliver = [this](const std::filesystem::path&, std::string_view owner,
                     std::string_view shell) -> std::expected<std::uint64_t, std::string> {
      calls.push_back(std::string(owner) + "/" + std::string(shell));
      // Fails before touching the spool, so the rows stay pending and a later pass can still type
      // them.
      if (failure) return std::unexpected(*failure);
      auto rows = store::Spool::peek_pending(folder);
      std::vector<std::int64_t> ids;
      for (const auto& r : *rows) ids.push_back(r.id);
      (void)store::Spool::mark_delivered(folder, ids);
      return ids.size();
    };
  }
  static runtime::LoadedAdapter adapter(runtime::CommandReceipt receipt) {
    runtime::LoadedAdapter a = testing::shell_adapter("box");
    a.manifest.shell->command_receipt = receipt;
    return a;
  }
  void sweep() {
    sweep_stdin_spools(tree.root(), adapters, tree.root() / "adapters", deliver,
                       [this](std::string_view line) { lines.emplace_back(line); }, memory);
  }

  PerchTree tree;
  std::string name;
  std::filesystem::path folder;
  std::vector<runtime::LoadedAdapter> adapters;
  StdinDeliver deliver;
  std::optional<std::string> failure;
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  StdinSweepMemory memory;
};

TEST_F(StdinSweepTest, TypesPendingRowsOfStdinShellsOnlyAndSaysARepeatedFailureOnce) {
  // Nothing spooled: no delivery, and no spool is created.
  sweep();
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "spool.db"));

  ASSERT_TRUE(store::Spool::enqueue_default(folder, "", "one"));
  ASSERT_TRUE(store::Spool::enqueue_default(folder, "", "two"));
  // A relay shell drains its spool itself.
  adapters = {adapter(runtime::CommandReceipt::relay)};
  // Two rows are pending here, so the empty call list shows that the receipt kind, not an empty
  // spool, stopped the pass.
  sweep();
  EXPECT_TRUE(calls.empty());

  adapters = {adapter(runtime::CommandReceipt::std_in)};
  failure = "no broker session for own/shells/" + name + " (shell offline?)";
  sweep();
  sweep();
  // Both passes try the delivery, but the second gets the same error text as the one remembered,
  // so only one line is written.
  EXPECT_EQ(calls.size(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SHELL_STDIN_PENDING:own/" + name + ": " + *failure);

  failure.reset();
  sweep();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "SHELL_STDIN_DELIVERED:own/" + name + ": 2 pending frame(s) via stdin");
  // Delivered: the next pass finds nothing to do.
  sweep();
  // Two failed tries and one success make three; the last pass stops at the pending count before
  // it reaches deliver.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(lines.size(), 2u);
}

// An owner named only by --owner has no perch record; its shells are swept
// all the same.
TEST_F(StdinSweepTest, TheShellsOfAnOwnerWithoutAPerchAreSweptToo) {
  const std::string other = tree.add_shell("plain", "box");
  ASSERT_FALSE(std::filesystem::exists(tree.root() / "plain" / "info.json"));
  // Without this, deliver would read the spool of the shell made in SetUp. That shell has no spool
  // file in this test, so it adds no call.
  folder = tree.folder("plain", other);
  ASSERT_TRUE(store::Spool::enqueue_default(folder, "", "one"));
  sweep();
  EXPECT_EQ(calls, std::vector<std::string>{"plain/" + other});
  EXPECT_EQ(lines, std::vector<std::string>{"SHELL_STDIN_DELIVERED:plain/" + other + ": 1 pending frame(s) via stdin"});
}

}  // namespace
}  // namespace kyt::shell
