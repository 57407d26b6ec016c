// The adapter manifests the README and the manifest reference show a new
// user register as they stand, and the README's repair line runs as printed.
#include <gtest/gtest.h>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

// The texts between each "```toml" line of the document `name` (in the
// source tree) and the next "```" line.
std::vector<std::string> toml_blocks(const std::string& name) {
  const std::string text = testing::read_file(testing::kyt_source_dir() / name);
  const std::string open = "```toml\n";
  std::vector<std::string> out;
  for (auto start = text.find(open); start != std::string::npos; start = text.find(open, start)) {
    const auto body = start + open.size();
    const auto end = text.find("```\n", body);
    if (end == std::string::npos) break;
    out.push_back(text.substr(body, end - body));
    start = end;
  }
  return out;
}

std::string readme_manifest() {
  const auto blocks = toml_blocks("README.md");
  return blocks.empty() ? std::string() : blocks.front();
}

class ReadmeManifest : public testing::KytTest {};

TEST_F(ReadmeManifest, TheExampleAdapterRegisters) {
  const std::string manifest = readme_manifest();
  ASSERT_FALSE(manifest.empty()) << "no toml block in " << (testing::kyt_source_dir() / "README.md");
  testing::TempDir src;
  const auto dir = src.write("echoer/manifest.toml", manifest).parent_path();
  auto r = kyt.run({"adapter", "add", dir.string()});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.err.starts_with("ADAPTER_ADD:echoer:Harness:Copy (registered)\n")) << r.err;
  r = kyt.run({"adapter", "version", "echoer"});
  EXPECT_EQ(r.out, "1.0\n");
}

// One example per adapter kind, each registering under its own name and kind.
TEST_F(ReadmeManifest, TheManifestReferenceExamplesRegister) {
  const auto blocks = toml_blocks("docs/adapter-manifest.md");
  ASSERT_EQ(blocks.size(), 2u) << "one example per adapter kind in docs/adapter-manifest.md";
  const std::pair<std::string, std::string> expected[] = {{"scribe", "Harness"}, {"lamp", "Shell"}};
  testing::TempDir src;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& [name, kind] = expected[i];
    const auto dir = src.write(name + "/manifest.toml", blocks[i]).parent_path();
    auto r = kyt.run({"adapter", "add", dir.string()});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(r.err.starts_with("ADAPTER_ADD:" + name + ":" + kind + ":")) << r.err;
  }
  auto list = kyt.run({"adapter", "list"});
  EXPECT_NE(list.out.find("scribe"), std::string::npos) << list.describe();
  EXPECT_NE(list.out.find("lamp"), std::string::npos) << list.describe();
}

// The README's line that repairs the links of the seed repository's work
// trees after the data home moved, run as printed by sh: it succeeds on a
// data home without tracked/, on one without agents/ or projects/, and it
// mends the work trees of a data home that moved.
TEST(ReadmeLines, TheWorktreeRepairLineRunsOnAnyDataHome) {
  const std::string readme = testing::read_file(testing::kyt_source_dir() / "README.md");
  const auto at = readme.find("worktree repair");
  ASSERT_NE(at, std::string::npos) << "the README shows no worktree repair line";
  const auto begin = readme.rfind('\n', at) + 1;
  std::string line = readme.substr(begin, readme.find('\n', at) - begin);
  line.erase(0, line.find_first_not_of(' '));
  testing::TempDir dir;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",       "GIT_AUTHOR_NAME=t",
                                        "GIT_AUTHOR_EMAIL=t@t",     "GIT_COMMITTER_NAME=t",
                                        "GIT_COMMITTER_EMAIL=t@t", "HOME=" + dir.path().string()};
  const auto sh = [&](const std::filesystem::path& home, const std::string& script) {
    std::vector<std::string> with = env;
    with.push_back("KYT_HOME=" + home.string());
    return testing::run_process({"/bin/sh", "-c", script}, {.env = with});
  };
  std::filesystem::create_directories(dir / "new");
  std::filesystem::create_directories(dir / "seed-only" / "tracked");
  ASSERT_TRUE(sh(dir / "seed-only", "git init -q --bare \"$KYT_HOME/tracked/.seed.git\"").exited_with(0));
  for (const char* home : {"new", "seed-only"}) {
    auto r = sh(dir / home, line);
    EXPECT_TRUE(r.exited_with(0)) << home << ": " << line << "\n" << r.describe();
  }
  // A work tree under agents/ and one under projects/, then the home moved.
  std::filesystem::create_directories(dir / "old" / "tracked");
  auto made = sh(dir / "old",
                 "set -e; cd \"$KYT_HOME/tracked\"; git init -q --bare .seed.git; "
                 "c=$(git -C .seed.git commit-tree -m first $(git -C .seed.git mktree </dev/null)); "
                 "git -C .seed.git branch a-alpha $c; git -C .seed.git branch p-key $c; "
                 "git -C .seed.git worktree add -q \"$PWD/agents/alpha\" a-alpha; "
                 "git -C .seed.git worktree add -q \"$PWD/projects/key\" p-key");
  ASSERT_TRUE(made.exited_with(0)) << made.describe();
  std::filesystem::rename(dir / "old", dir / "moved");
  const std::string status = "git -C \"$KYT_HOME/tracked/agents/alpha\" status --short && "
                             "git -C \"$KYT_HOME/tracked/projects/key\" status --short";
  ASSERT_FALSE(sh(dir / "moved", status).exited_with(0)) << "the links did not break";
  auto r = sh(dir / "moved", line);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(sh(dir / "moved", status).exited_with(0)) << sh(dir / "moved", status).describe();
}

}  // namespace
}  // namespace kyt
