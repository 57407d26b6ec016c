// The `inject` table and the named hooks.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

// Checks the inject section and the hooks table, covering accepted forms, ordering, defaults and
// the exact faults. The adapter text is appended last because it opens its own table, which would
// otherwise take in the keys under test.
TEST(InjectSection, Reads) {
  // An absent section leaves the optional empty, while a bare `[inject]` header gives a present,
  // default record.
  EXPECT_FALSE(read_same(kAdapter).inject);
  EXPECT_EQ(read_same("[inject]\n" + kAdapter).inject, Inject{});
  // The unknown key `method` is ignored, and an explicit empty list equals a missing one.
  EXPECT_EQ(read_same("[inject]\nmethod = \"x\"\nactivity = []\n" + kAdapter).inject, Inject{});
  // Repeated methods and their order are kept. `{ http = [] }` is the table form of a choice: one
  // variant name with an empty payload.
  EXPECT_EQ(read_same("[inject]\nactivity = [\"pty\", \"pty\", { http = [] }]\n"
                      "idle = [\"relay\", \"relay\", \"pty\"]\n" +
                      kAdapter)
                .inject,
            (Inject{{InjectMethod::pty, InjectMethod::pty, InjectMethod::http},
                    {InjectMethod::relay, InjectMethod::relay, InjectMethod::pty}}));
  // The outer array is the record itself, so its first element, `["hook"]`, is the activity list
  // and the missing second leaves idle empty.
  EXPECT_EQ(read_same("inject = [[\"hook\"]]\n" + kAdapter).inject,
            (Inject{{InjectMethod::hook}, {}}));
  // An empty inject table is written back as an empty table.
  auto tree = manifest_to_value(read_same("[inject]\n" + kAdapter));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->as_table().at("inject"), TomlValue(TomlValue::Table{}));
}

TEST(InjectSection, Faults) {
  // A bad element is located by its own column, but the key path stops at the list: "ssh" stands
  // at column 9, after the eight characters of `idle = [`, and the path is `inject.idle` without
  // an index.
  expect_faults({
      {"[inject]\nidle = [\"ssh\"]\n" + kAdapter,
       "unknown variant `ssh`, expected one of `pty`, `hook`, `relay`, `http`", 2, 9,
       "inject.idle"},
      {"[inject]\nactivity = [\"PTY\"]\n" + kAdapter,
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`", 2, 13,
       "inject.activity"},
      {"[inject]\nactivity = \"pty\"\n" + kAdapter,
       "invalid type: string \"pty\", expected a sequence", 2, 12, "inject.activity"},
      {"inject = \"pty\"\n" + kAdapter, "invalid type: string \"pty\", expected struct Inject", 1,
       10, "inject"},
  });
}

TEST(HooksSection, Reads) {
  // Zed has an empty `fires`, which satisfies the required field, and a stray `fire` that is
  // ignored even though it is an integer.
  const Manifest m = read_same(
      "[hooks.beta]\nfires = \"b\"\n[hooks.alpha]\nfires = \"a\"\nreads = [\"x\", \"y\"]\n"
      "can_inject = true\n[hooks.Zed]\nfires = \"\"\nfire = 1\n" +
      kAdapter);
  std::vector<std::string> names;
  for (const auto& [name, hook] : m.hooks) names.push_back(name);
  // Names come out in byte order, not in the order of the text, so "Zed" precedes "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "beta"}));
  EXPECT_EQ(m.hooks.at("alpha"), (Hook{"a", {"x", "y"}, true}));
  EXPECT_EQ(m.hooks.at("beta"), (Hook{"b", {}, false}));
  EXPECT_TRUE(read_same("[hooks]\n" + kAdapter).hooks.empty());
  EXPECT_EQ(read_same("hooks = { h = [\"f\"] }\n" + kAdapter).hooks.at("h"), (Hook{"f"}));
}

TEST(HooksSection, Faults) {
  // The misspelled `fire` is skipped as an unknown key, so what gets reported is the missing
  // `fires`, at the table header.
  expect_faults({
      {"[hooks.h]\nfire = \"x\"\n" + kAdapter, "missing field `fires`", 1, 1, "hooks.h"},
      {"[hooks.h]\nfires = \"x\"\ncan_inject = \"true\"\n" + kAdapter,
       "invalid type: string \"true\", expected a boolean", 3, 14, "hooks.h.can_inject"},
      {"[hooks.h]\nfires = \"x\"\nreads = \"r\"\n" + kAdapter,
       "invalid type: string \"r\", expected a sequence", 3, 9, "hooks.h.reads"},
      {"hooks = []\n" + kAdapter, "invalid type: sequence, expected a map", 1, 9, "hooks"},
      {"hooks = { h = 1 }\n" + kAdapter, "invalid type: integer `1`, expected struct Hook", 1, 15,
       "hooks.h"},
      {"hooks = { h = [] }\n" + kAdapter, "invalid length 0, expected struct Hook with 3 elements",
       1, 15, "hooks.h"},
  });
}

}  // namespace
}  // namespace kyt::runtime
