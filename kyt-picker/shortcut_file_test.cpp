// Shortcut scripts: written, updated, refused; the baked arguments.
#include "kyt-picker/shortcut_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole contents. The stream closes on return, so the bytes are in place before the
// call under test looks at the file.
void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The same call twice: the first finds nothing and writes, the second finds the header left by the
// first and updates.
TEST(ShortcutFile, WrittenThenUpdatedSameBytesMode0755) {
  testing::TempDir dir;
  const auto first = write_endpoint_shortcut(dir.path(), "cw", "ag-1", "claude:fast", std::nullopt, RunAction::Attach);
  const fs::path path = dir / "cw-ag-1.sh";
  EXPECT_EQ(first, (ShortcutOutcome{ShortcutOutcome::Written{path}}));
  const std::string bytes = read_all(path);
  // The text is compared in full because has_header must find the header again on a later run;
  // here it is on the second line, within the three that count.
  EXPECT_EQ(bytes,
            "#!/bin/sh\n"
            "# kyt-generated endpoint shortcut \u2014 safe to regenerate (do not remove this line)\n"
            "# cw-ag-1: launch the `ag-1` endpoint with the baked selection.\n"
            "#   run from the project dir:  ./cw-ag-1.sh\n"
            "kyt endpoint run --adapter claude:fast --id ag-1 --create \"$@\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode has to be 0755 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const auto second = write_endpoint_shortcut(dir.path(), "cw", "ag-1", "claude:fast", std::nullopt, RunAction::Attach);
  EXPECT_EQ(second, (ShortcutOutcome{ShortcutOutcome::Updated{path}}));
  // Equal bytes show that the old text was replaced, not added to.
  EXPECT_EQ(read_all(path), bytes);
  EXPECT_EQ(shortcut_notice(first), "\u2713 shortcut written: " + path.string());
  EXPECT_EQ(shortcut_notice(second), "\u2713 shortcut updated: " + path.string());
}

TEST(ShortcutFile, OnlyAGeneratedFileIsReplaced) {
  testing::TempDir dir;
  const fs::path path = dir / "kyt-a.sh";
  const std::string header(kShortcutHeader);
  std::string hyphen = header;
  // The dash in the header takes three bytes in UTF-8, hence the length 3. The result looks much
  // like the header but must not count as one.
  hyphen.replace(hyphen.find("\u2014"), 3, "-");
  struct Case {
    std::string text;
    bool replaced;
  };
  // Each refused text fails for one reason only. The last one has the whole header on its first
  // line, so nothing but the two bytes that are not UTF-8 can cause the refusal.
  const std::vector<Case> cases{
      {"echo mine\n", false},
      {"l1\nl2\n# " + header + "\n", true},       // third line
      {"l1\r\nl2\r\n" + header, true},            // CRLF, last line without a line feed
      {"l1\nl2\nl3\n# " + header + "\n", false},  // fourth line
      {"# " + hyphen + "\n", false},              // ASCII hyphen
      {"\xff\xfe# " + header + "\n", false},      // not UTF-8
  };
  for (const Case& c : cases) {
    // All cases share one path, so this also wipes the script that an earlier accepted case left
    // there.
    write_all(path, c.text);
    const auto out = write_endpoint_shortcut(dir.path(), "kyt", "a", "x", std::nullopt, RunAction::Attach);
    if (c.replaced) {
      EXPECT_EQ(out, (ShortcutOutcome{ShortcutOutcome::Updated{path}})) << c.text;
    } else {
      EXPECT_EQ(out, (ShortcutOutcome{ShortcutOutcome::Refused{path}})) << c.text;
      // A refusal must leave the file byte for byte as it was, not merely report the right
      // outcome.
      EXPECT_EQ(read_all(path), c.text);
      EXPECT_EQ(shortcut_notice(out),
                "! refused: " + path.string() + " exists and was not written by kyt (not overwritten)");
    }
  }
}

TEST(ShortcutFile, LinksFoldersAndBadNamesAreNotWritten) {
  testing::TempDir dir;
  // The target carries a valid header, so the refusal below comes from the link and not from what
  // it points to.
  write_all(dir / "target", "# " + std::string(kShortcutHeader) + "\n");
  fs::create_symlink(dir / "target", dir / "kyt-link.sh");
  EXPECT_EQ(write_endpoint_shortcut(dir.path(), "kyt", "link", "x", std::nullopt, RunAction::Attach),
            (ShortcutOutcome{ShortcutOutcome::Refused{dir / "kyt-link.sh"}}));
  EXPECT_EQ(read_all(dir / "target"), "# " + std::string(kShortcutHeader) + "\n");
  fs::create_directory(dir / "kyt-dir.sh");
  EXPECT_EQ(write_endpoint_shortcut(dir.path(), "kyt", "dir", "x", std::nullopt, RunAction::Attach),
            (ShortcutOutcome{ShortcutOutcome::Refused{dir / "kyt-dir.sh"}}));

  // An id with a slash in it is a failed write and not a refusal: it is turned down before any
  // path is made from it.
  const auto bad_id = write_endpoint_shortcut(dir.path(), "kyt", "../up", "x", std::nullopt, RunAction::Attach);
  ASSERT_TRUE(std::holds_alternative<ShortcutOutcome::WriteFailed>(bad_id.value));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up.sh"));
  // A prefix that is not a plain file name falls back to "kyt".
  for (const char* prefix : {"..", "a/b", "x\x1b"}) {
    // The three prefixes all end at kyt-p.sh, so the first round writes the file and the later
    // ones update it; that is why either outcome passes.
    const auto out = write_endpoint_shortcut(dir.path(), prefix, "p", "x", std::nullopt, RunAction::Attach);
    EXPECT_TRUE(std::holds_alternative<ShortcutOutcome::Written>(out.value) ||
                std::holds_alternative<ShortcutOutcome::Updated>(out.value))
        << prefix;
    EXPECT_TRUE(fs::exists(dir / "kyt-p.sh"));
  }
  // The folder is not created on the way. The failed open gives the system's own error text, which
  // the notice repeats.
  const auto missing = write_endpoint_shortcut(dir / "no-such", "kyt", "q", "x", std::nullopt, RunAction::Attach);
  EXPECT_EQ(shortcut_notice(missing), "! shortcut write failed: No such file or directory");
}

TEST(ShortcutFile, BakedArguments) {
  // Each case gives the selection and the last line expected from it. Between them they cover a
  // plain adapter, one with a profile, one that needs quotes and none, along with all three launch
  // actions.
  struct Case {
    std::string adapter, id;
    std::optional<std::string> resume;
    RunAction action;
    std::string line;
  };
  const std::vector<Case> cases{
      {"claude", "a_b-1", std::nullopt, RunAction::Attach,
       "kyt endpoint run --adapter claude --id a_b-1 --create \"$@\""},
      {"c:p-1", "\u30A2", "s1", RunAction::StartOnly,
       "kyt endpoint run --adapter c:p-1 --id '\u30A2' --resume s1 --start \"$@\""},
      {"my ad", "x", "it's", RunAction::View,
       "kyt endpoint run --adapter 'my ad' --id x --resume 'it'\\''s' --view \"$@\""},
      // No recorded adapter: `endpoint run` chooses one.
      {"", "x", std::nullopt, RunAction::Attach, "kyt endpoint run --id x --create \"$@\""},
  };
  for (const Case& c : cases) {
    const std::string script = shortcut_script("stem", c.id, c.adapter, c.resume, c.action);
    // Only the end of the script is compared, so the stem, which appears just in the comment
    // lines, can be any word.
    EXPECT_TRUE(script.ends_with(c.line + "\n")) << script;
  }
  // Empty text has to stay a word of its own on the command line, so it becomes a pair of quotes.
  EXPECT_EQ(quote_shortcut_arg(""), "''");
  EXPECT_EQ(quote_shortcut_arg("a.b:c_d-e"), "a.b:c_d-e");
  // Inside single quotes the shell does not expand $( ), so the text reaches the program as it is.
  EXPECT_EQ(quote_shortcut_arg("$(rm -rf /)"), "'$(rm -rf /)'");
}

TEST(ShortcutFile, BasenameFromTheAdapterOrKyt) {
  testing::KytEnv kyt;
  // Held to the end of the test so that the lookup runs inside the test's own environment. The
  // adapter does not load there, which takes the first way to the "kyt" fallback.
  auto scope = kyt.enter();
  EXPECT_EQ(shortcut_basename_for("nobody"), "kyt");
}

}  // namespace
}  // namespace kyt::cli
