#pragma once
// Test helpers of the shell host: a perch tree in a temporary folder with
// owners and shell instances, and shell adapters built in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kyt-runtime/adapter_load.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "test-support/temp_dir.h"

namespace kyt::shell::testing {

class PerchTree {
 public:
  const std::filesystem::path& root() const { return root_; }

  // A perch for `owner` (an info.json with the given text).
  void add_owner(std::string_view owner, std::string_view info = "{}") {
    std::filesystem::create_directories(root_ / owner);
    std::ofstream(root_ / owner / "info.json") << info;
  }
  // A shell instance with the given status; its folder name.
  std::string add_shell(std::string_view owner, std::string_view adapter, std::string_view status = "offline") {
    auto name = store::create_shell(root_, owner, adapter, std::nullopt);
    EXPECT_TRUE(name);
    if (status != "offline") set_status(owner, *name, status);
    return name.value_or("");
  }
  // The perch `owner` with one offline shell of `adapter`: its folder name.
  std::string add_owner_with_shell(std::string_view owner, std::string_view adapter) {
    add_owner(owner);
    return add_shell(owner, adapter);
  }
  std::filesystem::path folder(std::string_view owner, std::string_view name) const {
    return store::shell_dir(root_, owner, name);
  }
  void set_status(std::string_view owner, std::string_view name, std::string_view status) {
    auto info = store::ShellInfo::read(folder(owner, name));
    ASSERT_TRUE(info);
    info->status = status;
    ASSERT_TRUE(store::ShellInfo::write(folder(owner, name), *info));
  }
  std::string status(std::string_view owner, std::string_view name) const {
    auto info = store::ShellInfo::read(folder(owner, name));
    return info ? info->status : "<none>";
  }

 private:
  kyt::testing::TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "ulkery";
};

// A registered shell adapter `name` whose [shell] section has only
// `spawn`; a test sets the keys it looks at.
inline runtime::LoadedAdapter shell_adapter(const std::string& name, const std::string& spawn = "unused") {
  runtime::LoadedAdapter a;
  a.record.name = name;
  a.record.kind = runtime::AdapterKind::shell;
  a.manifest.adapter.name = name;
  a.manifest.adapter.kind = runtime::AdapterKind::shell;
  a.manifest.shell.emplace();
  a.manifest.shell->spawn = spawn;
  return a;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kyt::shell::testing
