// The `session` table, its roles, and the idle translation binary.
#include <gtest/gtest.h>

#include "kyt-runtime/manifest_test_support.h"

namespace kyt::runtime {
namespace {

using testing::expect_faults;
using testing::kAdapter;
using testing::read_same;

// A manifest without the table and one with a bare `[session]` header read alike, so a caller
// cannot tell the two apart. When a route fails, read_same returns a default Manifest, which could
// still pass these comparisons; the failure is then reported by the expectations inside read_same.
TEST(SessionSection, AbsentAndEmptyAreTheSame) {
  EXPECT_EQ(read_same(kAdapter).session, Session{});
  EXPECT_EQ(read_same("[session]\n" + kAdapter).session, Session{});
  EXPECT_TRUE(session_roles(Session{}).empty());
}

// The text mixes odd but accepted input: empty strings, a repeated key name, an unclosed brace,
// and the unknown keys `bogus_role`, `Cwd` and `timeout`, which are passed over whatever they
// hold.
TEST(SessionSection, RolesReadAsWritten) {
  const Manifest m = read_same(
      "[session]\ncommune_dir = \"\"\nsignoff_dir = \"out\"\n"
      "resume = { command = \"x --resume {session_id}\", detach = true }\n"
      "bogus_role = { junk = 1 }\n"
      "[session.self]\ncommand = \"tool {id}\"\nCwd = \"ignored\"\ntimeout = 30\n"
      "[session.notif]\ncommand = \"n\"\ncwd = \"{cwd}\"\nrecursion_guard_env = \"G\"\n"
      "env_remove = []\nkeys = [\"notif_id\", \"notif_id\"]\n"
      "[session.psyche_init]\ncommand = \"{undeclared\"\n" +
      kAdapter);
  const Session& s = m.session;
  EXPECT_EQ(s.commune_dir, "");
  EXPECT_EQ(s.signoff_dir, "out");
  // Comparing the whole role shows that `Cwd` did not land in `cwd`: key matching is
  // case-sensitive. The placeholder `{id}` stays as literal text.
  EXPECT_EQ(s.self, (SessionRole{.command = "tool {id}"}));
  EXPECT_EQ(s.resume, (SessionRole{.command = "x --resume {session_id}", .detach = true}));
  // `env_remove = []` equals the member left out here, and the doubled `notif_id` is kept, since
  // lists are not stripped of duplicates.
  EXPECT_EQ(s.notif, (SessionRole{.command = "n",
                                  .cwd = "{cwd}",
                                  .recursion_guard_env = "G",
                                  .keys = {"notif_id", "notif_id"}}));
  // Reading does not check templates, so a command with an unclosed brace comes through unchanged.
  EXPECT_EQ(s.psyche_init->command, "{undeclared");
  EXPECT_FALSE(s.echo_commune);
  // The text gives resume, self, notif, psyche_init, yet the expected list starts with self:
  // session_roles follows its own fixed order and skips absent roles such as echo_commune. The
  // vector keeps views, so the name text must outlive the loop.
  std::vector<std::string_view> names;
  for (const auto& [name, role] : session_roles(s)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"self", "resume", "psyche_init", "notif"}));
}

TEST(SessionSection, ArrayForms) {
  // In array form the position picks the field. The third element is therefore `self` and the
  // fourth `resume`, whose own six elements run command, cwd, recursion_guard_env, detach,
  // env_remove, keys. Fields past the end of a shorter array keep their defaults.
  const Manifest m = read_same(
      "session = [\"c\", \"s\", [\"me\"], [\"r\", \"w\", \"G\", true, [\"E\"], [\"k\"]]]\n" +
      kAdapter);
  EXPECT_EQ(m.session.commune_dir, "c");
  EXPECT_EQ(m.session.self, (SessionRole{.command = "me"}));
  EXPECT_EQ(m.session.resume, (SessionRole{"r", "w", "G", true, {"E"}, {"k"}}));
  // An empty array is fine for the session because none of its fields is required; an empty role
  // array is a fault, as the next test shows.
  EXPECT_EQ(read_same("session = []\n" + kAdapter).session, Session{});
}

TEST(SessionSection, Faults) {
  const std::string self = "[session.self]\n";
  // A missing field is reported where its table starts: the header, or the inline table's brace
  // (column 11 after `signoff = `). A bad list element has its own column but no index in the
  // path, so the `2` in `keys = ["a", 2]` is at column 14 under `session.self.keys`.
  expect_faults({
      {"[session.self]\ncwd = \"w\"\n" + kAdapter, "missing field `command`", 1, 1, "session.self"},
      {"[session]\nsignoff = { cwd = \"w\" }\n" + kAdapter, "missing field `command`", 2, 11,
       "session.signoff"},
      {self + "command = [\"a\", \"b\"]\n" + kAdapter,
       "invalid type: sequence, expected a string", 2, 11, "session.self.command"},
      {self + "command = \"c\"\ndetach = \"true\"\n" + kAdapter,
       "invalid type: string \"true\", expected a boolean", 3, 10, "session.self.detach"},
      {self + "command = \"c\"\nenv_remove = \"PATH\"\n" + kAdapter,
       "invalid type: string \"PATH\", expected a sequence", 3, 14, "session.self.env_remove"},
      {self + "command = \"c\"\nkeys = { a = 1 }\n" + kAdapter,
       "invalid type: map, expected a sequence", 3, 8, "session.self.keys"},
      {self + "command = \"c\"\nkeys = [\"a\", 2]\n" + kAdapter,
       "invalid type: integer `2`, expected a string", 3, 14, "session.self.keys"},
      {"[session]\nresume = \"x\"\n" + kAdapter,
       "invalid type: string \"x\", expected struct SessionRole", 2, 10, "session.resume"},
      {"[session]\nresume = []\n" + kAdapter,
       "invalid length 0, expected struct SessionRole with 6 elements", 2, 10, "session.resume"},
      {"session = 1\n" + kAdapter, "invalid type: integer `1`, expected struct Session", 1, 11,
       "session"},
      // One bad role fails the whole manifest even when the others are fine.
      {"[session.self]\ncommand = \"ok\"\n[session.echo_commune]\ncwd = \"w\"\n" + kAdapter,
       "missing field `command`", 3, 1, "session.echo_commune"},
  });
  // Six valid elements and one extra leave the surplus as the only fault. The message counts the
  // whole array, hence 7 and not 1.
  auto val = testing::read_value_route("[session]\nresume = [\"a\", \"b\", \"c\", false, [], [], 7]\n" +
                                       kAdapter);
  ASSERT_FALSE(val);
  EXPECT_EQ(val.error().message, "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(testing::joined_path(val.error()), "session.resume");
}

TEST(TranslationBinarySection, AbsentEmptyAndBoth) {
  // Unlike the session, this table keeps absent and empty apart: no table gives an empty optional,
  // a bare header an engaged default record.
  EXPECT_FALSE(read_same(kAdapter).message_idle_translation_binary);
  EXPECT_EQ(read_same("[message-idle-translation-binary]\n" + kAdapter)
                .message_idle_translation_binary,
            IdleTranslationBinary{});
  // The reader accepts both keys together; refusing that pair is left to validate_manifest.
  EXPECT_EQ(read_same("[message-idle-translation-binary]\ncommand = \"t {adapter_dir}\"\n"
                      "path = \"p\"\nCommand = 1\n" +
                      kAdapter)
                .message_idle_translation_binary,
            (IdleTranslationBinary{"t {adapter_dir}", "p"}));
  // The key is 31 characters long and ` = ` adds three, which puts the value at column 35.
  expect_faults({
      {"message-idle-translation-binary = true\n" + kAdapter,
       "invalid type: boolean `true`, expected struct IdleTranslationBinary", 1, 35,
       "message-idle-translation-binary"},
      {"[message-idle-translation-binary]\npath = 3\n" + kAdapter,
       "invalid type: integer `3`, expected a string", 2, 8, "message-idle-translation-binary.path"},
  });
}

}  // namespace
}  // namespace kyt::runtime
