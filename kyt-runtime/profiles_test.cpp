// Profiles: overlay merge, consent floors, local profile files and key paths.
#include "kyt-runtime/profiles.h"

#include <gtest/gtest.h>

#include "kyt-runtime/adapter_test_support.h"
#include "kyt-runtime/manifest_validate.h"

namespace kyt::runtime {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using testing::AdapterWorld;
using testing::harness_manifest;
using testing::shell_manifest;

// A text that does not parse marks the test failed but still returns a default Manifest, so the
// caller runs on and may report follow-up mismatches; the first failure is the one to read.
Manifest parse(const std::string& text) {
  auto m = parse_manifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? *m : Manifest{};
}

TomlValue toml(const std::string& text) {
  auto v = parse_toml_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : TomlValue{};
}

TEST(Profiles, MergeOverlay) {
  const TomlValue base = toml("a = 1\n[t]\nx = 1\ny = [1, 2]\n[u]\nk = 1\n");
  // Tables merge key by key: in [t], x stays from the base, z is added, and y becomes [3], since
  // arrays are replaced whole and not joined to [1, 2, 3]. The table u gives way to a scalar
  // because only two tables can merge.
  const TomlValue merged = merge_overlay(base, toml("b = 2\nu = \"scalar\"\n[t]\ny = [3]\nz = 3\n"));
  EXPECT_EQ(merged, toml("a = 1\nb = 2\nu = \"scalar\"\n[t]\nx = 1\ny = [3]\nz = 3\n"));
  // An overlay that is no table at all replaces the whole base.
  EXPECT_EQ(merge_overlay(toml("a = 1\n"), TomlValue("x")), TomlValue("x"));
}

// Pairs a base manifest's consent keys with an overlay. An equal or stricter value passes, a laxer
// one fails, and an overlay that breaks the merged manifest in some other way fails with that
// error instead.
TEST(Profiles, ConsentFloorsAreTightenOnly) {
  const struct {
    std::string base_keys;
    std::string overlay;
    std::string error;  // empty: accepted
  } cases[] = {
      {"require_approval = \"always\"\n", "[shell]\nrequire_approval = \"none\"\n",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
       "parent Always (tighten-only)"},
      {"require_approval = \"always\"\n", "[shell]\nrequire_approval = \"remembered\"\n",
       "manifest invalid: profile loosens a consent floor: require_approval Remembered is laxer "
       "than parent Always (tighten-only)"},
      {"require_approval = \"none\"\n", "[shell]\nrequire_approval = \"always\"\n", ""},
      {"require_approval = \"remembered\"\n", "[shell]\nrequire_approval = \"remembered\"\n", ""},
      {"over_cap = \"approve\"\n", "[shell]\nover_cap = \"reject\"\n", ""},
      {"over_cap = \"reject\"\n", "[shell]\nover_cap = \"approve\"\n",
       "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer than parent "
       "Reject (tighten-only)"},
      // Only the first failing check is reported.
      {"require_approval = \"always\"\nover_cap = \"reject\"\n",
       "[shell]\nrequire_approval = \"none\"\nover_cap = \"approve\"\n",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than "
       "parent Always (tighten-only)"},
      {"", "[shell]\nrequire_approval = \"bogus\"\n", "manifest invalid: manifest parse error: unknown variant"},
      {"", "[adapter]\nversion = \"\"\n",
       "manifest invalid: adapter 'sh': version must not be empty"},
  };
  // Errors are compared by their beginning, so a row such as the "unknown variant" one may leave
  // out the parser's further text.
  for (const auto& c : cases) {
    const Manifest base = parse(shell_manifest("sh", c.base_keys));
    auto applied = check_consent_floor(base, toml(c.overlay));
    if (c.error.empty()) {
      EXPECT_TRUE(applied) << c.overlay << (applied ? "" : applied.error().to_string());
    } else {
      // An assertion that ends the test is needed here, since the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(applied) << c.overlay;
      EXPECT_TRUE(applied.error().to_string().starts_with(c.error)) << applied.error().to_string();
    }
  }
  // A harness base without [shell] gets no floor comparison.
  const Manifest harness = parse(harness_manifest("h", "host_binaries = [\"a\"]\n"));
  // The check returns the merged manifest, so success also shows the overlay applied:
  // host_binaries goes from ["a"] to ["b", "c"].
  auto no_floor = check_consent_floor(harness, toml("[adapter]\nhost_binaries = [\"b\", \"c\"]\n"));
  ASSERT_TRUE(no_floor);
  EXPECT_EQ(no_floor->adapter.host_binaries, (std::vector<std::string>{"b", "c"}));
}

// Covers where a profile is looked up: first among those in the manifest, then as a file in the
// adapter's profiles folder, and which error comes back when neither serves.
TEST(Profiles, ApplyShippedLocalAndMissing) {
  AdapterWorld w;
  // The manifest ships "strict" and "both"; a local file named "both" is added below so that the
  // two sources compete.
  const std::string text = harness_manifest(
      "p", "[profiles.strict.adapter]\nversion = \"9\"\n[profiles.both.adapter]\nversion = \"shipped\"\n");
  const Manifest base = w.add("p", text).manifest;
  w.tmp.write("adapters/p/profiles/both.toml", "[adapter]\nversion = \"local\"\n");
  w.tmp.write("adapters/p/profiles/mine.toml", "[adapter]\nversion = \"mine\"\n");
  w.tmp.write("adapters/p/profiles/empty.toml", "");
  w.tmp.write("adapters/p/profiles/bad.toml", "= nope");

  // With no profile named, the base comes back unchanged, its own profiles table included.
  EXPECT_EQ(apply_profile(base, w.adapters, "p", std::nullopt).value(), base);
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:strict")->adapter.version, "9");
  // Both sources define this name and the shipped one wins, so a local file cannot override what
  // the adapter ships.
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:both")->adapter.version, "shipped");
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:mine")->adapter.version, "mine");
  // Applying a profile drops the profiles table from the result, even when the overlay is empty.
  // That is the sole difference from the base here.
  Manifest expected_empty = base;
  expected_empty.profiles.clear();
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:empty").value(), expected_empty);
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:x").error().to_string(), "local profile not found: x");
  // A spec that ends in a colon asks for a profile with an empty name; it is not read as a request
  // for no profile.
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:").error().to_string(), "local profile not found: ");
  // A file that exists but does not parse is reported as corrupt, which keeps it apart from a
  // missing one.
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:bad").error().to_string(), "corrupt adapter record: profiles/bad");
  // Joined to adapters/p/profiles, this name would lead back to adapters/p/record.toml. It is
  // answered as not found, so a name cannot step out of the profiles folder.
  EXPECT_EQ(apply_profile_spec(base, w.adapters, "p:../../p/record").error().kind,
            AdapterError::Kind::local_profile_not_found);
  EXPECT_EQ(apply_shipped_profile(base, "nope").error().to_string(),
            "manifest invalid: unknown adapter profile 'nope'");
  // The list holds local files alone, in name order and without parsing them: "bad" is included,
  // "strict" is not, and "both" is there for its file.
  EXPECT_EQ(list_local_profiles(w.adapters, "p").value(), (std::vector<std::string>{"bad", "both", "empty", "mine"}));
}

// Sends refused writes first, then checks that the profiles folder was never created, and only
// then writes, replaces and deletes a real profile.
TEST(Profiles, WriteLocalProfileChecksEverythingFirst) {
  AdapterWorld w;
  // The base needs approval "always", so the overlay "loose" below breaks a consent floor, and it
  // ships a profile whose name a local one must not take.
  w.add("sh", shell_manifest("sh", "require_approval = \"always\"\n", "[profiles.shipped]\n"));
  const fs::path dir = w.adapters / "sh" / "profiles";
  // The last name holds U+3000, the ideographic space: whitespace outside ASCII is refused as
  // well.
  for (const char* name : {"", ".", "..", "a b", "a\tb", "a:b", "a/b", "a\\b", "a\u3000b"}) {
    auto r = write_local_profile(w.adapters, "sh", name, "");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(),
              std::string("invalid profile name '") + name + "' (no ':', path separators, or whitespace)");
  }
  EXPECT_EQ(write_local_profile(w.adapters, "sh", "shipped", "").error().to_string(),
            "local profile 'shipped' would shadow a shipped profile of the same name");
  EXPECT_EQ(write_local_profile(w.adapters, "nope", "x", "").error().to_string(), "adapter not registered: nope");
  EXPECT_TRUE(write_local_profile(w.adapters, "sh", "x", "= broken")
                  .error()
                  .to_string()
                  .starts_with("manifest invalid: manifest parse error: TOML parse error"));
  EXPECT_FALSE(write_local_profile(w.adapters, "sh", "loose", "[shell]\nrequire_approval = \"none\"\n"));
  // Not even the folder exists after all these refusals, which shows that the checks run before
  // anything is put on disk.
  EXPECT_FALSE(fs::exists(dir));

  const std::string text = "# kept as written\n[shell]\nrequire_approval = \"always\"\n";
  // Dots within a name are accepted; only the names "." and ".." are refused above. The text is
  // stored as given, comment line included, not rewritten from parsed values.
  ASSERT_TRUE(write_local_profile(w.adapters, "sh", "team.alpha", text));
  EXPECT_EQ(read_file(dir / "team.alpha.toml"), text);
  // Writing to an existing name replaces the content, and an empty text is a valid profile.
  ASSERT_TRUE(write_local_profile(w.adapters, "sh", "team.alpha", ""));
  EXPECT_EQ(read_file(dir / "team.alpha.toml"), "");

  // Deleting a shipped profile gets its own message, so a caller can tell it from a name that does
  // not exist.
  EXPECT_EQ(delete_local_profile(w.adapters, "sh", "shipped").error().to_string(),
            "profile 'shipped' is shipped (adapter-owned); only local profiles are editable");
  EXPECT_EQ(delete_local_profile(w.adapters, "sh", "ghost").error().to_string(), "local profile not found: ghost");
  // From the profiles folder this name would point at the adapter's record.toml; the check below
  // confirms that the record survives.
  EXPECT_EQ(delete_local_profile(w.adapters, "sh", "../record").error().kind,
            AdapterError::Kind::local_profile_not_found);
  EXPECT_TRUE(fs::exists(w.adapters / "sh" / "record.toml"));
  ASSERT_TRUE(delete_local_profile(w.adapters, "sh", "team.alpha"));
  EXPECT_FALSE(fs::exists(dir / "team.alpha.toml"));
}

TEST(Profiles, SetProfileString) {
  AdapterWorld w;
  w.add("s", harness_manifest("s", "[profiles.shipped]\n"));
  // Setting a string needs an existing local profile; it does not create one.
  EXPECT_EQ(set_profile_string(w.adapters, "s", "p", "k", "v").error().to_string(), "local profile not found: p");
  EXPECT_EQ(set_profile_string(w.adapters, "s", "shipped", "k", "v").error().to_string(),
            "profile 'shipped' is shipped (adapter-owned); only local profiles are editable");
  ASSERT_TRUE(write_local_profile(w.adapters, "s", "p", "[strings]\nplain = \"x\"\n"));
  // The path is relative to [strings] and its dots separate tables, so the missing table "hook" is
  // created while "plain" stays. Quotes and a line break in the value must survive being written
  // and read again.
  ASSERT_TRUE(set_profile_string(w.adapters, "s", "p", "hook.additionalContext", "line \"1\"\nline 2"));
  auto doc = read_local_profile(w.adapters, "s", "p");
  ASSERT_TRUE(doc);
  // Parsed values are compared, so the layout of the rewritten file is left open.
  EXPECT_EQ(*doc, toml("[strings]\nplain = \"x\"\n[strings.hook]\nadditionalContext = \"line \\\"1\\\"\\nline 2\"\n"));

  // An empty segment is refused wherever it stands; the empty path counts as one empty segment.
  for (const char* path : {"a..b", "a.", ".a", ""}) {
    EXPECT_EQ(set_profile_string(w.adapters, "s", "p", path, "v").error().to_string(),
              std::string("manifest invalid: invalid key path '") + path + "': empty segment");
  }
  // "plain" already holds a string, so the path cannot go through it, and the string is not
  // replaced by a table.
  EXPECT_EQ(set_profile_string(w.adapters, "s", "p", "plain.b", "v").error().to_string(),
            "manifest invalid: key path 'plain.b' traverses a non-table at 'plain'");
  // The file is written directly, with a number where the [strings] table belongs; the error names
  // the file as corrupt instead of overwriting the number.
  w.tmp.write("adapters/s/profiles/q.toml", "strings = 5\n");
  EXPECT_EQ(set_profile_string(w.adapters, "s", "q", "k", "v").error().to_string(),
            "corrupt adapter record: profiles/q: [strings] not a table");
}

TEST(Profiles, GetKeyPath) {
  const TomlValue t = toml("a = 1\n[b]\nc = \"x\"\n[b.d]\ne = true\n");
  // A path can end at a scalar or at a whole table. It gives null when it goes through a scalar
  // (a.x), has an empty segment (b..c) or names a missing key (z).
  EXPECT_EQ(*get_key_path(t.as_table(), "b.c"), TomlValue("x"));
  EXPECT_EQ(*get_key_path(t.as_table(), "b.d"), toml("e = true\n"));
  EXPECT_EQ(get_key_path(t.as_table(), "a.x"), nullptr);
  EXPECT_EQ(get_key_path(t.as_table(), "b..c"), nullptr);
  EXPECT_EQ(get_key_path(t.as_table(), "z"), nullptr);
}

}  // namespace
}  // namespace kyt::runtime
