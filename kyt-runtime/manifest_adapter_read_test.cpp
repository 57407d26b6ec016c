// The `adapter` and `identity` tables.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

TEST(AdapterSection, RequiredKeysAndDefaults) {
  const Manifest m = read_same(kAdapter);
  // kind is not in the expected value because it falls back to the struct's default, harness.
  EXPECT_EQ(m.adapter, (Adapter{.name = "a", .version = "1.0", .min_kyt_core_version = "0.1"}));

  // Covers the lenient side of reading: the unknown key other is ignored whatever its value,
  // repeated list entries are kept, and empty strings and lists are accepted.
  const Adapter full =
      read_same(
          "[adapter]\nname = \"n\"\nkind = \"shell\"\nversion = \"1.2.3-beta\"\n"
          "min_kyt_core_version = \"\"\nhostable_types = [\"t\", \"t\"]\nshortcut_basename = \"\"\n"
          "host_binaries = []\nother = { x = 1 }\n[shell]\nspawn = \"s\"\n")
          .adapter;
  // An empty shortcut_basename is a set optional and would not compare equal to an absent one.
  EXPECT_EQ(full, (Adapter{.name = "n",
                           .kind = AdapterKind::shell,
                           .version = "1.2.3-beta",
                           .min_kyt_core_version = "",
                           .hostable_types = {"t", "t"},
                           .shortcut_basename = "",
                           .host_binaries = {}}));
  // A variant can also be written as a table whose single key names it and whose value is an empty
  // table.
  EXPECT_EQ(read_same("[adapter]\nname = \"a\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
                      "kind = { shell = {} }\n")
                .adapter.kind,
            AdapterKind::shell);
}

// Each entry gives the text, the message, the line and column counted from 1, and the key path. A
// missing field is placed at the start of its table, a bad value where the value starts. In the
// array form the reported length is the position of the first required field without an element:
// ["a"] gives 2, because kind at 1 may be absent but version at 2 may not.
TEST(AdapterSection, Faults) {
  const std::string head = "[adapter]\nname = \"a\"\n";
  expect_faults({
      {"[adapter]\n", "missing field `name`", 1, 1, "adapter"},
      {head, "missing field `version`", 1, 1, "adapter"},
      {head + "version = \"1\"\n", "missing field `min_kyt_core_version`", 1, 1, "adapter"},
      {head + "kind = \"Shell\"\n", "unknown variant `Shell`, expected `harness` or `shell`", 3, 8,
       "adapter.kind"},
      {head + "kind = { shell = 1 }\n", "expected table, found integer", 3, 18, "adapter.kind"},
      {head + "version = 1.2\n", "invalid type: floating point `1.2`, expected a string", 3, 11,
       "adapter.version"},
      {head + "hostable_types = [\"x\", 1]\n", "invalid type: integer `1`, expected a string", 3,
       24, "adapter.hostable_types"},
      {head + "host_binaries = \"x\"\n", "invalid type: string \"x\", expected a sequence", 3, 17,
       "adapter.host_binaries"},
      // A faulty present key is reported before the missing ones.
      {head + "shortcut_basename = true\n", "invalid type: boolean `true`, expected a string", 3,
       21, "adapter.shortcut_basename"},
      {"adapter = 5\n", "invalid type: integer `5`, expected struct Adapter", 1, 11, "adapter"},
      {"adapter = [\"a\"]\n", "invalid length 2, expected struct Adapter with 7 elements", 1, 11,
       "adapter"},
      {"adapter = [\"a\", \"shell\", \"1\"]\n",
       "invalid length 3, expected struct Adapter with 7 elements", 1, 11, "adapter"},
      {"adapter = []\n", "invalid length 0, expected struct Adapter with 7 elements", 1, 11,
       "adapter"},
  });
}

// Elements are matched to fields by position, so kind has to be spelled out here to reach version
// and min_kyt_core_version. The optional fields at the end can be dropped.
TEST(AdapterSection, ArrayForm) {
  const Manifest m = read_same("adapter = [\"a\", \"shell\", \"1.0\", \"0.1\"]\nshell = [\"s\"]\n");
  EXPECT_EQ(m.adapter, (Adapter{.name = "a",
                                .kind = AdapterKind::shell,
                                .version = "1.0",
                                .min_kyt_core_version = "0.1"}));
}

// The document reader presents a datetime as a table in which no known key is found. The error
// therefore names the first required field instead of complaining about the type.
TEST(AdapterSection, DatetimeOnTheDocumentRouteIsATableWithoutFields) {
  auto doc = read_manifest_document("adapter = 1979-05-27\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "missing field `name`");
  // The bare key has to come before kAdapter, or it would belong to the adapter table.
  doc = read_manifest_document("identity = 1979-05-27\n" + kAdapter);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "missing field `session_id_source`");
}

TEST(IdentitySection, ReadsAndFaults) {
  EXPECT_FALSE(read_same(kAdapter).identity);
  // The key name belongs to the adapter table and is unknown in this one, so its integer value
  // raises no type error.
  EXPECT_EQ(read_same("[identity]\nsession_id_source = \"uuid_inject\"\nname = 1\n" + kAdapter)
                .identity,
            (Identity{.session_id_source = SessionIdSource::uuid_inject}));
  EXPECT_EQ(read_same("identity = [\"post_spawn\", \"code\"]\n" + kAdapter).identity,
            (Identity{SessionIdSource::post_spawn, "code"}));
  // Giving only parent_ancestor_name still fails: the default in the struct does not stand in for
  // session_id_source. The hyphenated uuid-inject shows that spellings are not normalised.
  expect_faults({
      {"[identity]\n" + kAdapter, "missing field `session_id_source`", 1, 1, "identity"},
      {"[identity]\nparent_ancestor_name = \"p\"\n" + kAdapter,
       "missing field `session_id_source`", 1, 1, "identity"},
      {"[identity]\nsession_id_source = \"uuid-inject\"\n" + kAdapter,
       "unknown variant `uuid-inject`, expected `post_spawn` or `uuid_inject`", 2, 21,
       "identity.session_id_source"},
      {"identity = []\n" + kAdapter, "invalid length 0, expected struct Identity with 2 elements",
       1, 12, "identity"},
      {"identity = \"post_spawn\"\n" + kAdapter,
       "invalid type: string \"post_spawn\", expected struct Identity", 1, 12, "identity"},
  });
}

// The numbers are positions counted from 0 in each section's key list, so inserting or reordering
// keys changes them.
TEST(FieldMatchers, WholeKeyByteForByte) {
  // The key is spelled with hyphens in the manifest, while the C++ member has underscores; the
  // underscore form is rejected below.
  EXPECT_EQ(Manifest::field_from_key("message-idle-translation-binary"), 7u);
  EXPECT_EQ(Manifest::field_from_key("hints"), 13u);
  EXPECT_FALSE(Manifest::field_from_key("message_idle_translation_binary"));
  EXPECT_FALSE(Manifest::field_from_key("Adapter"));
  EXPECT_EQ(Adapter::field_from_key("host_binaries"), 6u);
  EXPECT_EQ(Shell::field_from_key("tunnel"), 15u);
  // types is a key of the sensory and drive tables inside shell, not of shell itself.
  EXPECT_FALSE(Shell::field_from_key("types"));
  EXPECT_EQ(Update::field_from_key("transport"), 10u);
  EXPECT_EQ(SessionRole::field_from_key("keys"), 5u);
  EXPECT_EQ(Session::field_from_key("notif"), 8u);
  EXPECT_EQ(DigestSection::field_from_key("sprint_collapse"), 5u);
  EXPECT_EQ(History::field_from_key("normalize_command"), 3u);
  // The trailing space makes this a different key, as nothing is trimmed.
  EXPECT_FALSE(History::field_from_key("strategy "));
}

// The first three checks use variants whose spelling differs from the enumerator: same-node, stdin
// and auto. The enumerator's own name, same_node, is not accepted. The message joins two spellings
// with "or" and introduces longer lists with "one of".
TEST(WordMatchers, ExactSpellingsAndTheirMessages) {
  EXPECT_EQ(variant_from_str<Broadcast>("same-node"), Broadcast::same_node);
  EXPECT_EQ(variant_from_str<CommandReceipt>("stdin"), CommandReceipt::std_in);
  EXPECT_EQ(variant_from_str<Transport>("auto"), Transport::auto_select);
  EXPECT_EQ(variant_from_str<Broadcast>("same_node").error(),
            "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`");
  EXPECT_EQ(variant_from_str<InjectMethod>("ssh").error(),
            "unknown variant `ssh`, expected one of `pty`, `hook`, `relay`, `http`");
  EXPECT_EQ(variant_from_str<AdapterKind>(" shell").error(),
            "unknown variant ` shell`, expected `harness` or `shell`");
  EXPECT_EQ(spelling(UpdateAvenue::gh_release), "gh_release");
}

}  // namespace
}  // namespace kyt::runtime
