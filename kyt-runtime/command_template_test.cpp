/*
 * Fixes the rules for splitting, filling and inspecting command templates and for the helpers that
 * supply their values. Splitting and unknown keys are checked through tables of cases, each
 * failure naming its input; the other tests compare single calls with exact results. Tests that
 * depend on HOME set it through ScopedEnv, and the program lookup works in a TempDir, so expected
 * values do not come from the user's own settings.
 */
#include "kyt-runtime/command_template.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

using Words = std::vector<std::string>;

// Covers plain blanks, quotes inside and around words, unclosed quotes, Unicode spaces and each
// backslash rule. Shell operators and variables must come out as ordinary text.
TEST(CommandTemplate, SplitWords) {
  const std::pair<std::string, Words> cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"/opt/my tool/run\" --fast", {"/opt/my tool/run", "--fast"}},
      {"a\"\"b", {"ab"}},
      {"\"\"", {""}},
      {"x \"\" y", {"x", "", "y"}},
      {"a\"b c\"d", {"ab cd"}},
      {"run \"open  end", {"run", "open  end"}},
      {" \t\n ", {}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      // Quoted words as a shell splits them, nothing expanded.
      {"bash -c 'kyt ready {id}; exec kyt api listen {id}'", {"bash", "-c", "kyt ready {id}; exec kyt api listen {id}"}},
      {"sh -c 'echo \"$HOME\" | cat' x", {"sh", "-c", "echo \"$HOME\" | cat", "x"}},
      {"'it'\\''s' ''", {"it's", ""}},
      {"\"a \\\"b\\\" \\$c \\d\"", {"a \"b\" $c \\d"}},
      {"back\\slash\\ one \\'q\\'", {"backslash one", "'q'"}},
      {"joined\\\nline end\\", {"joinedline", "end\\"}},
      {"'open  end", {"open  end"}},
      {"* $X `y` ; |", {"*", "$X", "`y`", ";", "|"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_command_words(text), words) << text;
}

// The values hold blanks, quotes and a semicolon on purpose: each must stay within the one word
// its placeholder stood in, also when that word has a fixed part such as "--id=".
TEST(CommandTemplate, ExpandKeepsValuesInsideTheirWord) {
  SubstitutionMap keys{{"k", "x y"}, {"q", "it's \"quoted\" ; rm -rf /"}};
  EXPECT_EQ(expand_command_template("a {k} b", keys).value(), (Words{"a", "x y", "b"}));
  EXPECT_EQ(expand_command_template("echo {q}", keys).value(), (Words{"echo", "it's \"quoted\" ; rm -rf /"}));
  EXPECT_EQ(expand_command_template("--id={k}", keys).value(), (Words{"--id=x y"}));
}

// The table mixes keys missing from the map with unclosed braces, since both give the same kind of
// error. In "{{x}" the first "{" pairs with the only "}", so the key is "{x".
TEST(CommandTemplate, UnknownKeyErrors) {
  const SubstitutionMap keys{{"k", "v"}};
  const struct {
    std::string tmpl;
    std::string key;
  } cases[] = {
      {"a {missing} b", "missing"},
      {"{{x}", "{x"},
      {"{}", ""},
      {"run {abc", "abc"},
      {"run {abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop"},
      {"run {ééééééééééééééééé", "éééééééééééééééé"},
      {"x {a b}", "a"},
  };
  for (const auto& c : cases) {
    auto r = expand_command_template(c.tmpl, keys);
    ASSERT_FALSE(r) << c.tmpl;
    // For the long unclosed cases the key is cut after 16 characters, not bytes; the "é" row would
    // catch a cut by bytes.
    EXPECT_EQ(r.error().key, c.key) << c.tmpl;
    // The message must name the whole template, although the failing word alone reached
    // substitute_keys.
    EXPECT_EQ(r.error().to_string(), "no value for substitution key {" + c.key + "} in command: " + c.tmpl);
  }
  // An empty key is looked up like any other, so "{}" fails above only because that map has no
  // such entry.
  EXPECT_EQ(substitute_keys("{}", SubstitutionMap{{"", "empty"}}).value(), "empty");
}

// A repeated key is listed twice, and the unclosed "{c" at the end is left out without hiding the
// keys before it.
TEST(CommandTemplate, KeysAndBraces) {
  EXPECT_EQ(template_keys("{a} x {b}{a} {c"), (Words{"a", "b", "a"}));
  EXPECT_EQ(template_keys("{a{b}"), (Words{"a{b"}));
  EXPECT_TRUE(has_unterminated_brace("ok {a} then {b"));
  EXPECT_FALSE(has_unterminated_brace("ok {a} } plain"));
}

// The caller's adapter_dir has to survive, while the missing adapter_name is added in the same
// call.
TEST(CommandTemplate, AdapterSubstitutionsNeverOverwrite) {
  SubstitutionMap keys{{"adapter_dir", "/caller"}};
  set_adapter_substitutions(keys, std::filesystem::path("/ad"), std::string("demo"));
  EXPECT_EQ(keys["adapter_dir"], "/caller");
  EXPECT_EQ(keys["adapter_name"], "demo");
}

// {node} has no value in the first call and {other} is not a known key; both must stay as written,
// as must the lone "{" at the end.
TEST(CommandTemplate, FillKnownKeys) {
  EXPECT_EQ(fill_known_keys("{adapter_name} at {adapter_dir} on {node} {other} {", std::string("/a"),
                            std::string("demo"), std::nullopt),
            "demo at /a on {node} {other} {");
  EXPECT_EQ(fill_known_keys("{node} {", std::nullopt, std::nullopt, std::string("box")), "box {");
}

TEST(CommandTemplate, DurationText) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(seconds(300)), "300s");
  EXPECT_EQ(duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(milliseconds(250)), "250ms");
  // 1'250'000 ns is 1 ms with remainder 250'000, whose trailing zeros are dropped.
  EXPECT_EQ(duration_text(microseconds(1250)), "1.25ms");
  EXPECT_EQ(duration_text(microseconds(20)), "20µs");
  EXPECT_EQ(duration_text(nanoseconds(7)), "7ns");
  EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
}

TEST(CommandTemplate, ResolveProgram) {
  kyt::testing::TempDir dir;
  dir.write("tool", "#!/bin/sh\n");
  // A directory with the program's name must not be taken for the program, so "sub" comes back
  // unchanged.
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(resolve_program("tool", dir.path()), (dir / "tool").string());
  EXPECT_EQ(resolve_program("sub", dir.path()), "sub");
  EXPECT_EQ(resolve_program("other", dir.path()), "other");
  EXPECT_EQ(resolve_program("/bin/sh", dir.path()), "/bin/sh");
}

TEST(CommandTemplate, ExpandHome) {
  {
    kyt::testing::ScopedEnv env(kyt::testing::EnvOverrides{{"HOME", "/home/u//"}});
    EXPECT_EQ(expand_home("~/tools"), "/home/u/tools");
    EXPECT_EQ(expand_home("~\\tools"), "/home/u/tools");
    // "~" alone returns HOME untouched, while the joined paths above lose its trailing slashes.
    EXPECT_EQ(expand_home("~"), "/home/u//");
    EXPECT_EQ(expand_home("a~"), "a~");
    EXPECT_EQ(expand_home("~user"), "~user");
  }
  // The first override's block has ended by now, so the two settings of HOME do not overlap.
  kyt::testing::ScopedEnv env(kyt::testing::EnvOverrides{{"HOME", std::nullopt}});
  EXPECT_EQ(expand_home("~/tools"), "~/tools");
}

// One variable for each outcome: captured beats declared, declared is used with "~" expanded,
// inject entries and those without a value add nothing, and a key already in the map stays.
// Comparing the whole map also catches unwanted extra keys.
TEST(CommandTemplate, ReadEnvKeys) {
  kyt::testing::ScopedEnv env(kyt::testing::EnvOverrides{{"HOME", "/h"}});
  std::map<std::string, EnvVar> vars;
  vars["CAPTURED"] = EnvVar{EnvDirection::read, std::string("declared"), std::nullopt};
  vars["DECLARED"] = EnvVar{EnvDirection::read, std::string("~/x"), std::nullopt};
  vars["INJECT"] = EnvVar{EnvDirection::inject, std::string("v"), std::nullopt};
  vars["NOVALUE"] = EnvVar{EnvDirection::read, std::nullopt, std::nullopt};
  vars["TAKEN"] = EnvVar{EnvDirection::read, std::string("new"), std::nullopt};
  SubstitutionMap keys{{"TAKEN", "old"}};
  fill_read_env_keys(keys, vars, {{"CAPTURED", "seen"}});
  EXPECT_EQ(keys, (SubstitutionMap{{"CAPTURED", "seen"}, {"DECLARED", "/h/x"}, {"TAKEN", "old"}}));
}

}  // namespace
}  // namespace kyt::runtime
