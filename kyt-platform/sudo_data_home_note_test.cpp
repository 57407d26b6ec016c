#include "kyt-platform/sudo_data_home_note.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include "test-support/env_lookup.h"

namespace kyt::platform {
namespace {

using testing::env_of;

// Only a command run through sudo, whose data home sudo chose for it and
// which does not exist yet, is told which one it uses.
TEST(SudoDataHomeNote, SaidOnlyForANewDataHomeSudoChose) {
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user named nobody here";
  const std::string nobody_home = ::getpwnam("nobody")->pw_dir;
  // What the command sees once it has dropped to the user: their HOME.
  const std::map<std::string, std::string> sudo{{"USER", "nobody"}, {"HOME", nobody_home}};
  const auto with = [&](std::map<std::string, std::string> more) {
    more.insert(sudo.begin(), sudo.end());
    return env_of(more);
  };
  EXPECT_EQ(sudo_data_home_note(env_of(sudo), true),
            "SUDO_DATA_HOME: this command uses " + nobody_home +
                "/.local/share/kyt-core, a new data home (sudo kept no KYT_HOME); for the one in your KYT_HOME run it "
                "as sudo --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt …");
  EXPECT_EQ(sudo_data_home_note(env_of(sudo), false), std::nullopt);  // not through sudo
  EXPECT_EQ(sudo_data_home_note(with({{"KYT_HOME", "/nonexistent/k"}}), true), std::nullopt);
  EXPECT_EQ(sudo_data_home_note(with({{"XDG_DATA_HOME", "/nonexistent/x"}}), true), std::nullopt);
}

}  // namespace
}  // namespace kyt::platform
