/*
 * Compares the assembled text with real files in a test environment: which sections appear, in
 * what order, how they are trimmed and what is left out. The fixture enters the environment first,
 * so that store paths computed by the tests and by the code under test agree. Results are compared
 * as whole strings, which pins tags and line breaks too.
 */
#include "kyt-psyche/psyche_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-context/context_store.h"
#include "kyt-store/data_home_paths.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::psyche {
namespace {

namespace fs = std::filesystem;

using kyt::testing::write_file;

// The second case has a blank pair but no marker, so it pins the early return: without that the
// pair would shrink to one blank.
TEST(StripCheckpoints, RemovesMarkersAndHalvesBlankPairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"alpha !!checkpoint!! beta", "alpha beta"},
      {"two  blanks", "two  blanks"},  // no marker: untouched
      {"!!checkpoint!!a   b    c\t\t\n\nd", "a  b  c\t\t\n\nd"},
      {"x!!checkpoint!!!!checkpoint!!y", "xy"},
      {"!!checkpoint!!", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_checkpoints(in), out) << in;
}

class PsycheContext : public ::testing::Test {
 protected:
  // Declaration order matters: `scope` is made from `env` and, being declared later, is destroyed
  // before it.
  kyt::testing::KytEnv env;
  kyt::testing::ScopedEnv scope = env.enter();
  kyt::testing::TempDir drops;
  fs::path root() const { return store::tracked_dir(); }
  std::string digest_log() const {
    // A log that does not exist leaves the stream unopened and reads as an empty string, which the
    // nothing-logged check relies on.
    std::ifstream in(store::perch_dir("ag") / "digest.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(PsycheContext, NothingPresentGivesNothingAndLogsNothing) {
  EXPECT_EQ(assemble_psyche_context("ag", "proj", drops.path() / "ag-commune.md", std::nullopt), std::nullopt);
  // With the marker gone only white space is left, so the drop counts as blank although the file
  // exists.
  write_file(drops.path() / "ag-commune.md", " !!checkpoint!!  \n\t");
  EXPECT_EQ(assemble_psyche_context("ag", "proj", drops.path() / "ag-commune.md", std::nullopt), std::nullopt);
  EXPECT_EQ(digest_log(), "");
}

TEST_F(PsycheContext, SectionsInOrderWithTheirTrims) {
  // A blank role still gets its section, unlike a blank drop: the trim leaves nothing between the
  // line breaks of the two tags.
  write_file(context::live_role_path(root(), "ag"), "\n\n");
  write_file(context::live_context_path(root(), "ag"), "  live text \n\n");
  write_file(context::project_context_path(root(), "proj", "ag"), "project\n");
  write_file(drops.path() / "ag-commune.md", "\n new !!checkpoint!! facts  \n");
  write_file(drops.path() / "ag-signoff.md", "bye");
  EXPECT_EQ(assemble_psyche_context("ag", "proj", drops.path() / "ag-commune.md", drops.path() / "ag-signoff.md"),
            "<live-role>\n\n</live-role>\n"
            "<live-context>\n  live text\n</live-context>\n"
            "<project-context>\nproject\n</project-context>\n"
            "<pending-commune>\nnew facts\n</pending-commune>\n"
            "<pending-signoff>\nbye\n</pending-signoff>\n");
  EXPECT_TRUE(digest_log().starts_with(
      "{\"context_kind\":\"psyche_download\",\"body\":\"downloaded Psyche context (role/live/project)\""));
}

TEST_F(PsycheContext, UnreadableFilesAndUnusableKeysDropOnlyTheirSection) {
  write_file(context::live_context_path(root(), "ag"), "live");
  write_file(drops.path() / "ag-commune.md", "\xff not utf-8");
  // An empty key and a key that is no valid name both look in projects/<id>.
  write_file(context::project_context_path(root(), "", "ag"), "no project");
  const std::string expected =
      "<live-context>\nlive\n</live-context>\n<project-context>\nno project\n</project-context>\n";
  EXPECT_EQ(assemble_psyche_context("ag", "", drops.path() / "ag-commune.md", std::nullopt), expected);
  EXPECT_EQ(assemble_psyche_context("ag", "https://example.com/" + std::string(80, 'r'), std::nullopt, std::nullopt),
            expected);
  // Taken as a path part, ".." would lead out of the projects folder; counted as empty it finds
  // the same file as no key.
  EXPECT_EQ(assemble_psyche_context("ag", "..", std::nullopt, std::nullopt), expected);
}

// An agent whose folder is a link to another agent's tree, or lies under
// a linked projects folder, is handed none of the other's context.
TEST_F(PsycheContext, AFolderThatIsALinkToAnotherAgentsTreeGivesNothingOfIt) {
  write_file(context::live_role_path(root(), "zz"), "zz's role");
  // Written under ag's own id, so the link from proj made below could lead to it; the folder check
  // is what keeps it out.
  write_file(context::project_context_path(root(), "other", "ag"), "other project");
  fs::create_directory_symlink(root() / "agents" / "zz", root() / "agents" / "ag");
  fs::create_directory_symlink(root() / "projects" / "other", root() / "projects" / "proj");
  EXPECT_EQ(assemble_psyche_context("ag", "proj", std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kyt::psyche
