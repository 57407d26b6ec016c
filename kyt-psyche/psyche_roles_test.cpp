/*
 * Drives both roles with real sh processes, launched from small manifests that launcher() parses.
 * Each test passes its shell script through the {script} key, so one role definition serves many
 * outcomes, and failures are compared by their to_string text. The echo commune tests also read
 * back the drop file and the digest log, and count pauses through the callback instead of
 * sleeping.
 */
#include "kyt-psyche/psyche_roles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::psyche {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::ManifestRoleLauncher;

ManifestRoleLauncher launcher(const std::string& roles) {
  auto m = runtime::parse_manifest("[adapter]\nname = \"p\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n" + roles);
  // A function that returns a value cannot use ASSERT_TRUE, so a parse error is recorded here and
  // an empty manifest stands in for the rest of the test.
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return ManifestRoleLauncher(m ? *m : runtime::Manifest{}, std::nullopt);
}

TEST(PsycheResume, OutcomesAndTheirTexts) {
  const auto roles = launcher("[session.psyche_resume]\ncommand = \"sh -c {script}\"\n");
  // A case with `out` expects success and leaves `error` unused. The first case shows that input
  // passes through and that " tail  " keeps its spaces; the third that standard output is lost on
  // a nonzero exit.
  struct Case {
    std::string script;
    std::optional<std::string> out;
    std::string error;
  } cases[] = {
      {"cat; echo ' tail  '", "<pulse/>\n tail  \n", ""},
      {"printf '  \\n'", std::nullopt, "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)"},
      {"echo printed; echo boom >&2; exit 2", std::nullopt, "psyche turn exited with code 2: boom"},
      {"kill -9 $$", std::nullopt, "psyche turn was ended by a signal: "},
  };
  for (const Case& c : cases) {
    auto r = run_psyche_resume(roles, {{"script", c.script}}, 30s, "<pulse/>\n");
    if (c.out) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // Without the role in the manifest nothing is launched, which gives the Runtime kind.
  auto none = run_psyche_resume(launcher(""), {}, 30s, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "psyche turn runtime: manifest declares no [session.psyche_resume] role");
}

// The lines cover a CRLF ending, a decoded entity, two events to skip (another type, no type) and
// a last line without a line feed.
TEST(PsycheResume, ScanKeepsReplyAndNotifyEvents) {
  const std::string text =
      "plain text\n"
      "<EVENT type=\"reply\">hi &amp; bye</EVENT>\r\n"
      "<EVENT type=\"msg\" from=\"x\">skipped</EVENT>\n"
      "<EVENT>no type</EVENT>\n"
      "<EVENT type=\"notify\">look</EVENT>";
  EXPECT_EQ(scan_psyche_replies(text), (std::vector<PsycheReply>{{PsycheReply::Kind::Reply, "hi & bye"},
                                                                 {PsycheReply::Kind::Notify, "look"}}));
}

// Members are built in order and destroyed in reverse: `scope` comes from `env`, so it must stay
// below it.
class EchoCommune : public ::testing::Test {
 protected:
  kyt::testing::KytEnv env;
  kyt::testing::ScopedEnv scope = env.enter();
  kyt::testing::TempDir dir;
  ManifestRoleLauncher roles = launcher("[session.echo_commune]\ncommand = \"sh -c {script}\"\n");
};

TEST_F(EchoCommune, WritesTheDropAndMirrorsIntoTheDigestLog) {
  // Neither directory exists yet, so the write has to make both.
  const fs::path folder = dir.path() / "new" / "commune";
  int pauses = 0;
  // The script prints "first\nsecond\n\n   \n"; trimming the end leaves "first\nsecond", to which
  // the file adds its header line and one line feed.
  auto r = run_echo_commune_role(roles, "ag", {{"script", "cat; echo; echo '   '"}}, {"first", "second"}, folder,
                                 30s, [&](auto) { ++pauses; });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, folder / "ag-commune.md");
  EXPECT_EQ(r->output, "first\nsecond");
  EXPECT_EQ(kyt::testing::read_file(r->path), "Source: echo-commune\nfirst\nsecond\n");
  EXPECT_EQ(pauses, 0);
  // The log entry holds the body on one line, with a space where the output had a line feed.
  EXPECT_NE(kyt::testing::read_file(store::perch_dir("ag") / "digest.log")
                .find("\"context_kind\":\"echo_mirror\",\"body\":\"first second\""),
            std::string::npos);

  // No history: empty standard input.
  r = run_echo_commune_role(roles, "ag", {{"script", "wc -c"}}, {}, folder, 30s);
  ASSERT_TRUE(r);
  // wc counts the bytes it read, so 0 shows that no stray line feed was sent.
  EXPECT_EQ(r->output, "0");
}

TEST_F(EchoCommune, FailuresAndTheirTexts) {
  auto r = run_echo_commune_role(roles, "ag", {{"script", "echo out; echo bad >&2; exit 1"}}, {}, dir.path(), 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "echo-commune exited with code 1: bad");

  r = run_echo_commune_role(launcher(""), "ag", {}, {}, dir.path(), 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "echo-commune spawn failed: manifest declares no [session.echo_commune] role");

  // A commune folder that is a file fails at once, without pauses.
  const fs::path file = dir.write("taken", "x");
  int pauses = 0;
  r = run_echo_commune_role(roles, "ag", {{"script", "echo hi"}}, {}, file / "sub", 30s, [&](auto) { ++pauses; });
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest is the platform's error text.
  EXPECT_TRUE(r.error().to_string().starts_with("writing the commune drop-file failed: ")) << r.error().to_string();
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace kyt::psyche
