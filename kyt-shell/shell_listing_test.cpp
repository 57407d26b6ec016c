/*
 * Tests the listing and its text against a PerchTree store, hand-built adapters and hand-built
 * registry snapshots. The first test mixes entries that must appear with ones that must be
 * dropped, then checks the rows, the remote pairs and the full text from the same inputs. The
 * second covers listings where most or all sections are empty.
 */
#include "kyt-shell/shell_listing.h"

#include <gtest/gtest.h>

#include "kyt-shell/shell_test_support.h"

namespace kyt::shell {
namespace {

using testing::PerchTree;

// Fills name and kind in both the record and the manifest, because the listing takes the name from
// the record and the kind from the manifest. With `with_shell` false there is no shell section and
// `broadcast` is ignored.
runtime::LoadedAdapter adapter(std::string name, runtime::AdapterKind kind, std::optional<runtime::Broadcast> broadcast,
                               bool with_shell = true) {
  runtime::LoadedAdapter a;
  a.record.name = name;
  a.record.kind = kind;
  a.manifest.adapter.name = name;
  a.manifest.adapter.kind = kind;
  if (with_shell) {
    a.manifest.shell.emplace();
    a.manifest.shell->broadcast = broadcast;
  }
  return a;
}

// Sets just the three fields the remote pass reads; the rest keep their defaults.
proto::Instance row(std::string node, proto::InstanceStatus status, std::vector<std::string> adapters) {
  proto::Instance i;
  i.node = std::move(node);
  i.status = status;
  i.shell_adapters = std::move(adapters);
  return i;
}

// Passed as `local_node`, and also used as the node of one snapshot row to show that the node's
// own row is skipped.
constexpr std::string_view kLocal = "1111111111111111111111111111111111111111111111111111111111111111";

TEST(ShellListing, RowsAndContextText) {
  PerchTree tree;
  tree.add_owner("own");
  const std::string a = tree.add_shell("own", "box");
  const std::string b = tree.add_shell("own", "box", "online");
  ASSERT_TRUE(store::set_shell_alias(tree.root(), "own", b, "builder"));
  // Only "box" and "dev" qualify. Each of the others fails one condition: broadcast none,
  // broadcast unset, no shell section, or a kind other than shell. "noshell" and "harness" ask for
  // subnet, so their broadcast cannot be what excludes them.
  const std::vector<runtime::LoadedAdapter> adapters = {
      adapter("box", runtime::AdapterKind::shell, runtime::Broadcast::same_node),
      adapter("quiet", runtime::AdapterKind::shell, runtime::Broadcast::none),
      adapter("unset", runtime::AdapterKind::shell, std::nullopt),
      adapter("noshell", runtime::AdapterKind::shell, runtime::Broadcast::subnet, false),
      adapter("harness", runtime::AdapterKind::harness, runtime::Broadcast::subnet),
      adapter("dev", runtime::AdapterKind::shell, runtime::Broadcast::subnet),
  };
  std::map<std::string, proto::SubnetRegistry> snapshots;
  // "box" is dropped because it is local, and the second "cam" repeats an adapter and node pair.
  // In the last row the escape byte goes but the printable "[2J" stays, and "ca\x07m" becomes
  // "cam"; its Dormant status does not exclude it.
  snapshots["s1"].by_id["peer"] = {row("ffffffff99", proto::InstanceStatus::Active, {"cam", "box", "cam"}),
                                   row(std::string(kLocal), proto::InstanceStatus::Active, {"mine"}),
                                   row("eeee", proto::InstanceStatus::Offline, {"gone"}),
                                   row("abc\x1b[2J", proto::InstanceStatus::Dormant, {"ca\x07m"})};
  // Visited after "s1" but expected first in the result, since "aaaaaaaa00" is the smallest node
  // id; this is what exercises the sort. Suspended rows count too.
  snapshots["s2"].by_id["other"] = {row("aaaaaaaa00", proto::InstanceStatus::Suspended, {"cam"})};

  const ShellListing listing = list_shells_with_remote(tree.root(), "own", adapters, snapshots, kLocal);
  // The first shell was added without a status and is expected to read offline; only the second
  // has an alias, so both row forms are covered.
  EXPECT_EQ(shell_instance_lines(listing),
            (std::vector<std::string>{a + " (box), offline", "builder \u2192 " + b + " (box), online"}));
  EXPECT_EQ(shell_adapter_lines(listing),
            (std::vector<std::string>{"box (broadcast=same-node)", "dev (broadcast=subnet)"}));
  // Same adapter on two nodes twice, once per node; locally instantiable,
  // own-node and offline rows left out; control characters removed.
  EXPECT_EQ(listing.remote_adapters, (std::vector<std::pair<std::string, std::string>>{
                                         {"cam", "aaaaaaaa00"}, {"cam", "abc[2J"}, {"cam", "ffffffff99"}}));

  // Built again from the raw inputs rather than from `listing`, so the gathering and rendering
  // steps are checked together. Node ids appear shortened here, unlike in the pairs above.
  EXPECT_EQ(shell_context_with_remote(tree.root(), "own", adapters, snapshots, kLocal),
            "shell context for own:\n"
            "your shell instances (drive: kyt shell cmd <ref> <op> \u2026):\n"
            "  " + a + " (box), offline\n"
            "  builder \u2192 " + b + " (box), online\n"
            "instantiable shell adapters on this node (kyt shell spawn <adapter>):\n"
            "  box (broadcast=same-node)\n"
            "  dev (broadcast=subnet)\n"
            "shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):\n"
            "  cam (on node aaaaaaaa\u2026)\n"
            "  cam (on node abc[2J\u2026)\n"
            "  cam (on node ffffffff\u2026)");
}

TEST(ShellListing, SparseContexts) {
  PerchTree tree;
  tree.add_owner("own");
  const std::vector<runtime::LoadedAdapter> one = {
      adapter("box", runtime::AdapterKind::shell, runtime::Broadcast::same_node)};
  // With no instances and no snapshots, only the local adapter section appears, with no empty
  // headings around it.
  EXPECT_EQ(shell_context_local(tree.root(), "own", one),
            "shell context for own:\n"
            "instantiable shell adapters on this node (kyt shell spawn <adapter>):\n"
            "  box (broadcast=same-node)");
  // The owner exists but has no shells, and that alone does not produce a heading line.
  EXPECT_EQ(shell_context_local(tree.root(), "own", {}), std::nullopt);
  EXPECT_EQ(shell_context_with_remote(tree.root(), "own", {}, {}, kLocal), std::nullopt);
  std::map<std::string, proto::SubnetRegistry> snapshots;
  // A remote adapter is enough to produce text, even with nothing local. The id "abc" is shown
  // whole, still followed by the ellipsis.
  snapshots["s"].by_id["x"] = {row("abc", proto::InstanceStatus::Active, {"cam"})};
  EXPECT_EQ(shell_context_with_remote(tree.root(), "own", {}, snapshots, kLocal),
            "shell context for own:\n"
            "shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):\n"
            "  cam (on node abc\u2026)");
}

}  // namespace
}  // namespace kyt::shell
