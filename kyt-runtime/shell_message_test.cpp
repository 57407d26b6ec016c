/*
 * Checks the exact text of the renderers and of the vocabulary errors, then sends one signed
 * message through a real spool in a temporary folder. The expected strings are written out whole,
 * so a change to attribute order, escaping or wording shows up here.
 */
#include "kyt-runtime/shell_message.h"

#include <gtest/gtest.h>

#include "kyt-json/json_writer.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/spool.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime {
namespace {

TEST(ShellMessage, RenderersMarkUpInOrderAndDropControlCharacters) {
  EXPECT_EQ(render_shell_file_event("o", "x1", "a/b.txt", "l1\nl2"),
            "<EVENT type=\"shell_file\" from=\"o\" xfer-id=\"x1\" path=\"a/b.txt\">l1<br>l2</EVENT>");
  // Only the control characters go, and the printable rest of an escape sequence stays: ESC "[2J"
  // leaves "[2J". The line break in the attribute vanishes instead of becoming <br>, and the bytes
  // C2 9B are dropped as the single control character U+009B.
  EXPECT_EQ(render_shell_text_event("o\n\x1b[2J", "a\tb\x1b]0;t\x07\x7f\xc2\x9b"),
            "<EVENT type=\"shell_text\" from=\"o[2J\">a b]0;t</EVENT>");
  EXPECT_EQ(render_drive_event("o", "key", "<x>"), "<EVENT type=\"drive\" from=\"o\" drive-type=\"key\">&lt;x&gt;</EVENT>");
  json::Value args = json::Value::object();
  args.set("path", "/tmp/a b");
  EXPECT_EQ(render_shell_command_event("o", "open", args),
            "<EVENT type=\"shell_command\" from=\"o\" op=\"open\">{&quot;path&quot;:&quot;/tmp/a b&quot;}</EVENT>");
  EXPECT_EQ(render_shell_command_event("o", "ls", json::Value::object()),
            "<EVENT type=\"shell_command\" from=\"o\" op=\"ls\">{}</EVENT>");
  EXPECT_EQ(render_sensory_event("o", "seen", "b"), "<EVENT type=\"sensory\" from=\"o\" sensory-type=\"seen\">b</EVENT>");
}

TEST(ShellMessage, VocabularyNamesPositionalArguments) {
  ShellCapabilityMap caps;
  caps["open"].args = {"path", "mode"};
  // With a name declared twice, both arguments are set under "a" and the later one, "2", remains.
  caps["dup"].args = {"a", "a"};
  caps["ls"].args = {};
  auto named = check_shell_message_vocabulary(caps, "open", {"/x"});
  ASSERT_TRUE(named);
  EXPECT_EQ(json::to_string(*named), R"({"path":"/x"})");
  named = check_shell_message_vocabulary(caps, "dup", {"1", "2"});
  ASSERT_TRUE(named);
  EXPECT_EQ(json::to_string(*named), R"({"a":"2"})");
  // Op names are matched by case, so "Open" does not find "open".
  EXPECT_EQ(check_shell_message_vocabulary(caps, "Open", {}).error(),
            "unknown op 'Open' \u2014 the shell's vocabulary is [dup, ls, open]");
  EXPECT_EQ(check_shell_message_vocabulary({}, "x", {}).error(), "unknown op 'x' \u2014 the shell's vocabulary is []");
  EXPECT_EQ(check_shell_message_vocabulary(caps, "open", {"1", "2", "3"}).error(),
            "op 'open' takes at most 2 arg(s) [path, mode], got 3");
}

TEST(ShellMessage, SignedMessagesAreSpooledForTheShell) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x0b);
  const std::string body = "<EVENT type=\"shell_text\" from=\"o\">hi</EVENT>";
  const std::string signed_message = sign_shell_message(key, body);
  // 65 is the 64 hex digits plus the separating blank.
  ASSERT_EQ(signed_message.size(), 65 + body.size());
  EXPECT_EQ(signed_message.substr(64), " " + body);
  EXPECT_EQ(signed_message.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);

  kyt::testing::TempDir root;
  ASSERT_TRUE(enqueue_shell_message(root.path(), "owner", "sh1", signed_message));
  auto rows = store::Spool::pending_rows(store::shell_dir(root.path(), "owner", "sh1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The spooled body is the whole signed line, signature included.
  EXPECT_EQ((*rows)[0].body, signed_message);
  EXPECT_EQ((*rows)[0].from_id, "");
}

}  // namespace
}  // namespace kyt::runtime
