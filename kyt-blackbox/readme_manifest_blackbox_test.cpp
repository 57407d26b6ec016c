// The adapter manifests the README and the manifest reference show a new
// user register as they stand.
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

}  // namespace
}  // namespace kyt
