// The `shell` table with its capabilities, sensory, drive and tunnel tables.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

const std::string kShellAdapter =
    "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n";

// The snippet must end with a newline and hold no `[adapter]` table, because one is appended. If
// no shell was read, the marker spawn makes the caller's comparison fail instead of dereferencing
// an empty optional.
Shell read_shell(const std::string& shell_text) {
  const Manifest m = read_same(shell_text + kShellAdapter);
  return m.shell.value_or(Shell{.spawn = "<absent>"});
}

TEST(ShellSection, OnlySpawnGivesEveryDefault) {
  // Header, inline table and one-element array must all give this record, in which each field but
  // `spawn` keeps its default.
  const Shell expected{.spawn = "run {id}"};
  EXPECT_EQ(read_shell("[shell]\nspawn = \"run {id}\"\n"), expected);
  EXPECT_EQ(read_shell("shell = { spawn = \"run {id}\" }\n"), expected);
  EXPECT_EQ(read_shell("shell = [\"run {id}\"]\n"), expected);
  // Unknown and near-miss keys are passed over.
  EXPECT_EQ(read_shell("[shell]\nspawn = \"run {id}\"\ntypes = [1]\nSpawn = 2\nclose_timeout = \"x\"\n"),
            expected);
  // Three flags are written even when false, while the other unset fields leave no key in the
  // tree.
  auto tree = manifest_to_value(read_same("[shell]\nspawn = \"run {id}\"\n" + kShellAdapter));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->as_table().at("shell"),
            TomlValue(TomlValue::Table{{"spawn", "run {id}"},
                                       {"ephemeral", false},
                                       {"persistent", false},
                                       {"can_shutdown", false}}));
}

TEST(ShellSection, EveryField) {
  // Edge values sit among the ordinary ones: an empty spawn, a zero timeout, a zero instance
  // limit, and `over_cap` written as a one-key table instead of a string. `type` under drive is a
  // near miss for `types`, so the drive stays at its default.
  const Shell s = read_shell(
      "[shell]\nspawn = \"\"\nephemeral = true\nbroadcast = \"same-node\"\n"
      "command_receipt = \"http\"\npre_close = \"bye\"\nclose_timeout_ms = 0\npersistent = true\n"
      "wake_command = \"w\"\ncan_shutdown = true\nrequire_approval = \"always\"\n"
      "max_instances_per_owner = 0\nover_cap = { approve = {} }\n"
      "[shell.capabilities.z]\nargs = [\"path\", \"mode\"]\nrequire_approval = \"remembered\"\n"
      "class_key = \"fs\"\n"
      "[shell.capabilities.a]\n"
      "[shell.sensory]\ntypes = [\"\", \"img\", \"img\"]\n"
      "[shell.drive]\ntype = [\"ignored\"]\n"
      "[shell.tunnel]\nenable = true\nprotocol = \"raw\"\n");
  // The bare `[shell.capabilities.a]` still makes an entry, with a default value. The empty and
  // repeated sensory types are kept in the order written.
  EXPECT_EQ(s, (Shell{.spawn = "",
                      .ephemeral = true,
                      .broadcast = Broadcast::same_node,
                      .command_receipt = CommandReceipt::http,
                      .pre_close = "bye",
                      .close_timeout_ms = 0,
                      .persistent = true,
                      .wake_command = "w",
                      .can_shutdown = true,
                      .require_approval = ShellApproval::always,
                      .max_instances_per_owner = 0,
                      .over_cap = OverCap::approve,
                      .capabilities = {{"a", {}},
                                       {"z", {{"path", "mode"}, ShellApproval::remembered, "fs"}}},
                      .sensory = {{"", "img", "img"}},
                      .drive = {},
                      .tunnel = {true, "raw"}}));
}

// The keys are written b, B, a, `x y` and come out sorted by byte: `B` is 0x42, `a` 0x61, `b` 0x62
// and `x` 0x78. The last value is an empty array, which a capability accepts because it has no
// required field.
TEST(ShellSection, CapabilitiesComeOutInByteOrder) {
  const Shell s = read_shell(
      "[shell]\nspawn = \"s\"\n[shell.capabilities]\nb = {}\nB = {}\na = {}\n\"x y\" = []\n");
  std::vector<std::string> ops;
  for (const auto& [op, cap] : s.capabilities) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"B", "a", "b", "x y"}));
}

TEST(ShellSection, NestedArrayForms) {
  // The drive needs two levels of brackets: the outer array is the record and the inner one its
  // `types` list. In the same way, the first element of the `op` capability is its `args` list.
  const Shell s = read_shell(
      "[shell]\nspawn = \"s\"\ntunnel = [true, \"raw\"]\ndrive = [[\"x\", \"y\"]]\nsensory = []\n"
      "capabilities = { op = [[\"a\"], \"always\", \"k\"] }\n");
  EXPECT_EQ(s.tunnel, (Tunnel{true, "raw"}));
  EXPECT_EQ(s.drive.types, (TextList{"x", "y"}));
  EXPECT_EQ(s.capabilities.at("op"), (ShellCapability{{"a"}, ShellApproval::always, "k"}));
  // No tunnel field is required, so an empty array gives the default, whereas `shell = []` fails
  // for want of `spawn`.
  EXPECT_EQ(read_shell("[shell]\nspawn = \"s\"\ntunnel = []\n").tunnel, Tunnel{});
  // Surplus elements: ignored by the document route, refused by the value route.
  const std::string surplus = "[shell]\nspawn = \"s\"\ntunnel = [true, \"raw\", 3]\n" + kShellAdapter;
  // The routes are called one by one here because read_same expects both to succeed with equal
  // records, which this input does not do.
  auto doc = read_manifest_document(surplus);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->shell->tunnel, (Tunnel{true, "raw"}));
  auto val = testing::read_value_route(surplus);
  ASSERT_FALSE(val);
  // The count is that of the whole array: two fields are known and three elements were given. The
  // path stops at the tunnel and does not name the element.
  EXPECT_EQ(val.error().message, "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(testing::joined_path(val.error()), "shell.tunnel");
}

TEST(ShellSection, Faults) {
  const std::string s = "[shell]\nspawn = \"s\"\n";
  // A type or variant fault points at the value, not the key: `persistent = ` is 13 characters, so
  // the bad string starts at column 14. Variant names must match exactly in case and punctuation,
  // so `Always` and `same_node` are refused; the manifest spelling is `same-node` although the
  // enumerator has an underscore. The name of a map entry is part of the path, as in
  // `shell.capabilities.op`.
  expect_faults({
      {"[shell]\n" + kShellAdapter, "missing field `spawn`", 1, 1, "shell"},
      {"shell = []\n" + kShellAdapter, "invalid length 0, expected struct Shell with 16 elements",
       1, 9, "shell"},
      {"shell = 1.5\n" + kShellAdapter, "invalid type: floating point `1.5`, expected struct Shell",
       1, 9, "shell"},
      {s + "persistent = \"yes\"\n" + kShellAdapter,
       "invalid type: string \"yes\", expected a boolean", 3, 14, "shell.persistent"},
      {s + "max_instances_per_owner = 1.0\n" + kShellAdapter,
       "invalid type: floating point `1.0`, expected u32", 3, 27, "shell.max_instances_per_owner"},
      {s + "require_approval = \"Always\"\n" + kShellAdapter,
       "unknown variant `Always`, expected one of `none`, `remembered`, `always`", 3, 20,
       "shell.require_approval"},
      {s + "broadcast = \"same_node\"\n" + kShellAdapter,
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`", 3, 13,
       "shell.broadcast"},
      {s + "command_receipt = \"tcp\"\n" + kShellAdapter,
       "unknown variant `tcp`, expected one of `http`, `stdin`, `relay`", 3, 19,
       "shell.command_receipt"},
      {s + "capabilities = [\"a\"]\n" + kShellAdapter, "invalid type: sequence, expected a map",
       3, 16, "shell.capabilities"},
      {s + "capabilities = { op = \"x\" }\n" + kShellAdapter,
       "invalid type: string \"x\", expected struct ShellCapability", 3, 23,
       "shell.capabilities.op"},
      {s + "[shell.capabilities.op]\nargs = [1]\n" + kShellAdapter,
       "invalid type: integer `1`, expected a string", 4, 9, "shell.capabilities.op.args"},
      {s + "[shell.capabilities.op]\nclass_key = true\n" + kShellAdapter,
       "invalid type: boolean `true`, expected a string", 4, 13, "shell.capabilities.op.class_key"},
      {s + "[shell.capabilities.op]\nrequire_approval = \"never\"\n" + kShellAdapter,
       "unknown variant `never`, expected one of `none`, `remembered`, `always`", 4, 20,
       "shell.capabilities.op.require_approval"},
      {s + "sensory = \"img\"\n" + kShellAdapter,
       "invalid type: string \"img\", expected struct Sensory", 3, 11, "shell.sensory"},
      {s + "drive = 4\n" + kShellAdapter, "invalid type: integer `4`, expected struct Drive", 3, 9,
       "shell.drive"},
      {s + "[shell.drive]\ntypes = \"key\"\n" + kShellAdapter,
       "invalid type: string \"key\", expected a sequence", 4, 9, "shell.drive.types"},
      {s + "tunnel = false\n" + kShellAdapter,
       "invalid type: boolean `false`, expected struct Tunnel", 3, 10, "shell.tunnel"},
      {s + "[shell.tunnel]\nenable = \"true\"\n" + kShellAdapter,
       "invalid type: string \"true\", expected a boolean", 4, 10, "shell.tunnel.enable"},
      {s + "[shell.tunnel]\nprotocol = 5\n" + kShellAdapter,
       "invalid type: integer `5`, expected a string", 4, 12, "shell.tunnel.protocol"},
  });
}

TEST(ShellSection, WritingLeavesOutDefaults) {
  // Most of these keys spell out a default, to show that the writer compares values and does not
  // remember which keys were present. `broadcast = "none"` is the exception: it differs from
  // leaving the key out, so it must survive.
  const Manifest m = read_same(
      "[shell]\nspawn = \"s\"\nrequire_approval = \"none\"\nover_cap = \"reject\"\n"
      "broadcast = \"none\"\n[shell.capabilities.z]\n[shell.capabilities.a]\nargs = []\n"
      "require_approval = \"none\"\n[shell.sensory]\ntypes = []\n[shell.tunnel]\nenable = false\n" +
      kShellAdapter);
  auto tree = manifest_to_value(m);
  ASSERT_TRUE(tree);
  // Both capabilities remain, as empty tables, because the entry name itself is information;
  // dropping them would lose the operations on the next read. The sensory and tunnel tables hold
  // nothing but defaults and disappear.
  EXPECT_EQ(tree->as_table().at("shell"),
            TomlValue(TomlValue::Table{
                {"spawn", "s"},
                {"ephemeral", false},
                {"broadcast", "none"},
                {"persistent", false},
                {"can_shutdown", false},
                {"capabilities", TomlValue::Table{{"a", TomlValue::Table{}},
                                                  {"z", TomlValue::Table{}}}}}));
  // This is 2 to the power 63, one more than the largest signed 64-bit integer. It fits the
  // unsigned field but has no signed 64-bit form, so the conversion to a value must fail rather
  // than wrap to a negative number.
  Shell big{.spawn = "s", .close_timeout_ms = 9223372036854775808u};
  EXPECT_FALSE(big.to_value());
}

}  // namespace
}  // namespace kyt::runtime
