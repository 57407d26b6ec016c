#include "kyt-platform/data_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

using Vars = std::map<std::string, std::string>;

EnvLookup env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataHome, ResolutionOrder) {
  struct Case {
    Vars vars;
    uid_t euid;
    std::string want;
  };
  const Case cases[] = {
      {{{"KYT_HOME", "/srv/kyt"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, 1000, "/srv/kyt"},
      {{{"KYT_HOME", "rel/kyt"}}, 1000, "rel/kyt"},  // used unchanged
      {{{"KYT_HOME", ""}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, 1000, "/x/data/kyt-core"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, 1000, "/home/u/.local/share/kyt-core"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, 1000, "/home/u/.local/share/kyt-core"},
      // Root through sudo uses the invoking user's data home, not root's HOME.
      {{{"SUDO_USER", "nobody"}, {"HOME", "/root"}}, 0, "/nonexistent/.local/share/kyt-core"},
      {{{"SUDO_USER", "nobody"}, {"KYT_HOME", "/k"}, {"HOME", "/root"}}, 0, "/k"},
      {{{"SUDO_USER", "nobody"}, {"XDG_DATA_HOME", "/u/data"}, {"HOME", "/root"}}, 0, "/u/data/kyt-core"},
      // Not root, sudo to root, or an unknown invoker: the ordinary rule.
      {{{"SUDO_USER", "nobody"}, {"HOME", "/home/u"}}, 1000, "/home/u/.local/share/kyt-core"},
      {{{"SUDO_USER", "root"}, {"HOME", "/root"}}, 0, "/root/.local/share/kyt-core"},
      {{{"SUDO_USER", "no-such-user-kyt"}, {"HOME", "/root"}}, 0, "/root/.local/share/kyt-core"},
  };
  for (const auto& c : cases) {
    auto got = resolve_data_home(env_of(c.vars), c.euid);
    ASSERT_TRUE(got) << c.want << ": " << got.error().message();
    EXPECT_EQ(got->string(), c.want);
  }
}

TEST(DataHome, UnresolvedNamesTheVariables) {
  for (const Vars& vars : {Vars{}, Vars{{"HOME", ""}, {"KYT_HOME", ""}, {"XDG_DATA_HOME", ""}}}) {
    auto got = resolve_data_home(env_of(vars), 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, PlatformErrc::Unresolved);
    EXPECT_EQ(got.error().message(), "XDG_DATA_HOME or HOME must be set on Linux: NotPresent");
  }
}

TEST(DataHome, SudoInvokerComesFromThePasswordDatabase) {
  auto inv = sudo_invoker(env_of({{"SUDO_USER", "nobody"}}), 0);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->name, "nobody");
  EXPECT_NE(inv->uid, 0u);
  EXPECT_FALSE(sudo_invoker(env_of({{"SUDO_USER", "nobody"}}), 1000));
  EXPECT_FALSE(sudo_invoker(env_of({}), 0));
}

TEST(DataHome, EnsureCreatesPrivateFoldersFromTheProcessEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv env({{"KYT_HOME", (dir / "a/b/home").string()}});
  auto home = ensure_data_home();
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, dir / "a/b/home");
  for (const char* p : {"a", "a/b", "a/b/home"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Existing folders are accepted as they are.
  EXPECT_TRUE(create_private_dir_all(dir / "a/b/home"));
}

TEST(DataHome, CreateFailsWhenAFileIsInTheWay) {
  testing::TempDir dir;
  dir.write("file", "x");
  auto made = create_private_dir_all(dir / "file/sub");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("file"), std::string::npos);
}

}  // namespace
}  // namespace kyt::platform
