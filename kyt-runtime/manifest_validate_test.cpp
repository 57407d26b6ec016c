// Manifest checking: every rule in its order with its message, and the
// ManifestError texts.
#include "kyt-runtime/manifest_validate.h"

#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

// Runs manifest texts through parse_manifest and pins which rule answers for a broken text, what
// it says, and how each error kind is rendered. Texts are built by joining TOML fragments to a
// harness or a shell adapter base, so a case shows just the part that matters. A table of broken
// texts goes through invalid_message one by one, a list of accepted texts marks the border of the
// rules, and the last test compares the rendered errors.
const std::string kHarness = testing::kAdapter;
// The text ends inside the [shell] table, so a case may append sub-tables such as [shell.tunnel]
// directly after it.
const std::string kShell =
    "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
    "[shell]\nspawn = \"s\"\n";

// Gives the bare rule message, without the "manifest invalid: " prefix that to_string adds. An
// accepted text gives "<valid>", so a rule that stops firing shows up as a readable mismatch. A
// reader fault fails the kind check and then returns its empty text field. The check is an EXPECT
// because the ASSERT macros need a function that returns void.
std::string invalid_message(const std::string& text) {
  auto m = parse_manifest(text);
  if (m) return "<valid>";
  EXPECT_EQ(m.error().kind, ManifestError::Kind::invalid) << m.error().to_string();
  return m.error().text;
}

// One broken manifest text and the exact message expected for it.
struct Rule {
  std::string text;
  std::string message;
};

// Since checking stops at the first broken rule, several texts break two rules on purpose to pin
// their order. In case 4 capability `a` has a class key without an approval, which rule 5 would
// refuse, yet the tunnel message must come first. Cases 10 and 11 both set window_turns to 0; just
// the fetcher strategy in case 11 gets past the missing-source rule and reaches the window rule.
TEST(ValidateManifest, EachRuleWithItsMessage) {
  const std::string history_fetcher = "[history]\nstrategy = \"fetcher\"\nfetcher = \"f\"\n";
  // Order within a table counts too: case 5 writes `b` before `a`, and case 15 `B` before `A`, but
  // the message must name `a` and `A`. Case 2 shows that blank includes Unicode white space, as
  // its version is U+3000 and a tab, and that the name ` n` is quoted with its leading space.
  const Rule rules[] = {
      // 1: a blank name wins over every other violation.
      {"[adapter]\nname = \"  \"\nversion = \"\"\nmin_kyt_core_version = \"0\"\nkind = \"shell\"\n"
       "[digest]\nextractor = \"\"\n",
       "adapter.name must not be empty"},
      // 2
      {"[adapter]\nname = \" n\"\nversion = \"\\u3000\\t\"\nmin_kyt_core_version = \"0\"\n",
       "adapter ' n': version must not be empty"},
      // 3
      {"[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n",
       "shell adapter 'sh' is missing its [shell] section"},
      // 4, before any capability is looked at
      {kShell + "[shell.tunnel]\nprotocol = \"raw\"\n[shell.capabilities.a]\nclass_key = \"k\"\n",
       "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an "
       "enabled tunnel's opaque wire"},
      // 5, capabilities in key order
      {kShell + "[shell.capabilities.b]\nclass_key = \"k\"\n[shell.capabilities.a]\n"
                "class_key = \"k\"\nrequire_approval = \"none\"\n",
       "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) — "
       "a class key only scopes a grant"},
      // 6
      {kHarness + "[shell]\nspawn = \"s\"\n",
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      // 7
      {"[history]\nstrategy = \"fetcher\"\n" + kHarness,
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      // 8
      {"[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"l\"\n" + kHarness,
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
       "`normalize_command`"},
      // 9, before rule 10
      {"[digest]\nextractor = \"   \"\n" + kHarness,
       "[digest] requires a non-empty `extractor` command"},
      // 10
      {"[digest]\nextractor = \"e\"\nwindow_turns = 0\n" + kHarness,
       "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
       "`locate_template` to read from (use strategy = \"fetcher\" if the extractor locates "
       "itself; a log-less adapter pushes via `api digest-entry` and declares no [digest])"},
      // 11
      {"[digest]\nstrategy = \"fetcher\"\nextractor = \"e\"\nwindow_turns = 0\n" + kHarness,
       "[digest] `window_turns` must be greater than 0"},
      // 12, not 13
      {"[message-idle-translation-binary]\ncommand = \"\"\npath = \"p\"\n" + kHarness,
       "[message-idle-translation-binary] declare exactly one of `command` or `path` (both set; "
       "`path` is deprecated — prefer `command`)"},
      // 13
      {"[message-idle-translation-binary]\ncommand = \" \"\n" + kHarness,
       "[message-idle-translation-binary] `command` must be non-empty"},
      // 14
      {"[message-idle-translation-binary]\npath = \"\"\n" + kHarness,
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for "
       "no translation binary)"},
      // 15, variables in name order
      {"[env.B]\ndirection = \"inject\"\n[env.A]\ndirection = \"inject\"\n" + kHarness,
       "[env.A] direction = \"inject\" requires a `value`"},
      // 16
      {"[update]\navenue = \"delegated\"\n" + kHarness,
       "[update] avenue = \"delegated\" requires `command`"},
      // 17, before 18
      {"[update]\navenue = \"file_pull\"\n" + kHarness,
       "[update] avenue = \"file_pull\" requires `repo`"},
      // 18
      {"[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\n" + kHarness,
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      // 19
      {"[update]\navenue = \"gh_release\"\n[update.post]\ncommand = \"\"\n" + kHarness,
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
       "updates)"},
      // 20
      {"[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n[update.post]\ncommand = \" \"\n" +
           kHarness,
       "[update.post] `command` must be non-empty (omit the table for no post-step)"},
  };
  // The trace prints the manifest text beside a failure, and EXPECT lets the remaining rules run
  // after one mismatch.
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(invalid_message(r.text), r.message);
  }
}

// The required-key rules ask whether a key is present, not whether it has content: an empty
// `fetcher`, `repo` or env `value` passes. That differs from `extractor`, which the table above
// refuses when blank. Likewise arg_truncation may be 0 while window_turns may not, and a
// translation table with neither `command` nor `path` is accepted.
TEST(ValidateManifest, SetMeansPresentEvenWhenEmpty) {
  const std::string valid[] = {
      kHarness,
      kShell,
      kShell + "[shell.tunnel]\nenable = true\nprotocol = \"\"\n"
               "[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = \"always\"\n",
      "[history]\nstrategy = \"native\"\n" + kHarness,
      "[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n" + kHarness,
      // The digest may read from history's locate_template whatever the history strategy.
      "[history]\nstrategy = \"fetcher\"\nfetcher = \"f\"\nlocate_template = \"l\"\n"
      "[digest]\nextractor = \"e\"\n" +
          kHarness,
      "[digest]\nextractor = \"e\"\nsource = \"\"\narg_truncation = 0\n" + kHarness,
      "[digest]\nstrategy = \"fetcher\"\nextractor = \"e\"\n" + kHarness,
      "[message-idle-translation-binary]\n" + kHarness,
      "[message-idle-translation-binary]\npath = \"p\"\n" + kHarness,
      "[env.X]\ndirection = \"inject\"\nvalue = \"\"\n[env.Y]\ndirection = \"read\"\n" + kHarness,
      "[update]\navenue = \"delegated\"\ncommand = \"\"\n" + kHarness,
      "[update]\navenue = \"file_pull\"\nrepo = \"\"\nsigning_key = \"\"\n" + kHarness,
      "[update]\navenue = \"gh_release\"\nrepo = \"\"\n[update.post]\ncommand = \"p\"\n" + kHarness,
  };
  for (const std::string& text : valid) {
    SCOPED_TRACE(text);
    auto m = parse_manifest(text);
    // The streamed part is evaluated just on failure, so error() is not called on a result that
    // holds a manifest.
    EXPECT_TRUE(m) << m.error().to_string();
  }
}

// In the first text the value 5 is the eighth character of its line, hence column 8 and the caret
// below it. For the unclosed header the test fixes the line but leaves the column open.
TEST(ManifestError, DisplayTexts) {
  auto parse = parse_manifest("[adapter]\nname = 5\n");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind, ManifestError::Kind::parse);
  EXPECT_EQ(parse.error().to_string(),
            "manifest parse error: TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | name = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string");
  auto syntax = parse_manifest("[adapter\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().to_string().starts_with(
      "manifest parse error: TOML parse error at line 1, column "));
  auto invalid = parse_manifest("[adapter]\nname = \"\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "manifest invalid: adapter.name must not be empty");
  // Built directly, because parse_manifest reports reader faults and rule violations and has no
  // profile name to look up.
  EXPECT_EQ(ManifestError::unknown_profile("fast").to_string(), "unknown adapter profile 'fast'");
}

}  // namespace
}  // namespace kyt::runtime
