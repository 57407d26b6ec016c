// docs/releases.md followed as a person would: its `sh` blocks run in order
// in one shell, with a copy of kyt first on PATH and the page's origin
// folder served over HTTPS, and the node they set up fetches and installs
// the set they built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kyt-blackbox/release_origin_test_support.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::cli::test {
namespace {

namespace fs = std::filesystem;

// The bodies of the fenced blocks of `markdown` opened with "```sh", in order.
std::string sh_blocks(const std::string& markdown) {
  std::string script;
  bool inside = false;
  for (const std::string& line : testing::lines_of(markdown)) {
    if (!inside && line == "```sh") inside = true;
    else if (inside && line == "```") inside = false;
    else if (inside) script += line + "\n";
  }
  return script;
}

TEST(ReleasesDoc, ItsStepsSignAndPublishASetThatTheNodeFetchesAndInstalls) {
  testing::KytEnv kyt;
  TestReleaseOrigin origin;
  ASSERT_TRUE(origin.up()) << "the test HTTPS origin did not start";
  const std::string script = sh_blocks(read_bytes(testing::kyt_source_dir() / "docs" / "releases.md"));
  ASSERT_NE(script.find("kyt update apply"), std::string::npos) << script;

  const fs::path bin = kyt.root() / "bin";
  const fs::path work = kyt.root() / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::copy_file(testing::kyt_binary(), bin / "kyt");
  const std::string artifact = "#!/bin/sh\necho new kyt\n";
  write_bytes(work / "new-kyt", artifact);

  testing::EnvOverrides env = kyt.overrides();
  for (auto& [k, v] : origin.env()) env[k] = v;
  const char* path = std::getenv("PATH");
  env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  env["artifact"] = (work / "new-kyt").string();
  env["site"] = origin.root().string();
  testing::ProcessOptions options;
  options.env = testing::apply_env(testing::clean_env(), env);
  options.cwd = work;
  options.timeout = std::chrono::seconds(60);
  auto r = testing::run_process({"/bin/bash", "-euo", "pipefail", "-c", script}, options);

  ASSERT_TRUE(r.exited_with(0)) << r.describe() << "\n" << script;
  EXPECT_NE(r.out.find("UPDATE_STAGED:1 (set, 1 platforms, from Dornwick/kyt-releases)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Installed kyt-core v0.31.0 on disk."), std::string::npos) << r.out;
  EXPECT_EQ(read_bytes(bin / "kyt"), artifact);
  EXPECT_EQ(origin.requests(),
            "/Dornwick/kyt-releases/releases/latest/download/update-set.json\n"
            "/Dornwick/kyt-releases/releases/latest/download/kyt-x86_64-unknown-linux-gnu\n");
}

}  // namespace
}  // namespace kyt::cli::test
