#include "kyt-platform/own_folder_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;

// The daemon's kyt is found first by name on the PATH its programs get:
// left alone when it already is, put in front when another kyt (or none)
// would be found, and a plain PATH when there was none.
TEST(OwnFolderPath, PathReachesTheRunningKytFirst) {
  testing::TempDir t;
  const fs::path self = t.write("install/kyt", "#!/bin/sh\n");
  const fs::path other = t.write("old/kyt", "#!/bin/sh\n");
  t.write("plain/kyt", "not executable");
  for (const fs::path& p : {self, other})
    fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directory_symlink(t / "install", t / "linked");
  const std::string install = (t / "install").string();
  const std::string old = (t / "old").string();
  const std::string plain = (t / "plain").string();
  const std::string linked = (t / "linked").string();
  fs::create_directory(t / "empty");
  const std::string empty = (t / "empty").string();

  const struct {
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {std::nullopt, install + ":/usr/local/bin:/usr/bin:/bin"},
      {"", install + ":/usr/local/bin:/usr/bin:/bin"},
      {empty, install + ":" + empty},
      {empty + ":" + install, empty + ":" + install},
      {linked + "/:" + empty, linked + "/:" + empty},
      {old + ":" + install, install + ":" + old + ":" + install},
      {plain + ":" + install + ":" + old, plain + ":" + install + ":" + old},
      {"relative:" + install, "relative:" + install},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_reaching(c.path ? std::optional<std::string_view>(*c.path) : std::nullopt, self.string()), c.want)
        << c.path.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kyt::platform
