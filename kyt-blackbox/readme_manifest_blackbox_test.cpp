// The adapter manifest the README shows a new user registers as it stands.
#include <gtest/gtest.h>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt {
namespace {

// The text between the README's "```toml" line and the next "```" line.
std::string readme_manifest() {
  const std::string text = testing::read_file(testing::kyt_source_dir() / "README.md");
  const std::string open = "```toml\n";
  const auto start = text.find(open);
  if (start == std::string::npos) return {};
  const auto body = start + open.size();
  const auto end = text.find("```\n", body);
  return end == std::string::npos ? std::string() : text.substr(body, end - body);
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

}  // namespace
}  // namespace kyt
