#pragma once
// A fresh data home per test for the context store, with git run for real,
// and a `git` on PATH that logs every call before running the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kyt-context/context_store.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-store/route_header.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::context::testing {

namespace fs = std::filesystem;

// The real git program, found on PATH.
inline std::string real_git() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / "git";
    if (fs::exists(p)) return p.string();
  }
  return "git";
}

// The value of a result that must succeed (a default value after a failure).
template <class T>
T ok(ContextResult<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}

// True when a result without a value succeeded (its error shown otherwise).
inline bool done(const ContextResult<void>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r.has_value();
}

class ContextTest : public ::testing::Test {
 protected:
  ContextTest()
      : env_({{"KYT_HOME", (dir_ / "home").string()},
              {"HOME", (dir_ / "user").string()},
              {"XDG_DATA_HOME", std::nullopt},
              {"PATH", (dir_ / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}}) {
    dir_.write("bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_path().string() + "'\nexec " + real_git() +
                              " \"$@\"\n");
    fs::permissions(dir_ / "bin" / "git", fs::perms::owner_all);
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path root() const { return home() / "tracked"; }
  fs::path log_path() const { return dir_.path() / "git.log"; }

  // The git calls logged so far (argument lists joined by blanks), then forgets them.
  std::vector<std::string> take_git_log() {
    std::vector<std::string> lines;
    const std::string text = kyt::testing::read_file(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    fs::remove(log_path());
    return lines;
  }

  ContextStore open_store(const fs::path& r) {
    auto store = ContextStore::open(r);
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : ContextStore{seed_git_dir(r), r};
  }
  ContextStore open_store() { return open_store(root()); }

  // Trimmed standard output of a git run that must succeed.
  std::string git(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) {
    auto out = git_strict(args, cwd);
    EXPECT_TRUE(out) << out.error().message();
    return out ? store::git_stdout_text(*out) : std::string();
  }

  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) { return kyt::testing::read_file(p); }

  // A context text whose first line is a route header with `vector`.
  static std::string doc(const store::RouteVector& vector, std::string_view body) {
    const store::RouteHeader h{store::RouteSource::Llm, 1, std::nullopt, vector};
    return h.render() + "\n" + std::string(body);
  }

  kyt::testing::TempDir dir_;
  kyt::testing::ScopedEnv env_;
};

}  // namespace kyt::context::testing
