#include "kyt-platform/de_elevation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kyt-platform/process_facts.h"
#include "test-support/env_lookup.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

using kyt::testing::env_of;

// The facts of a process of root's whose sudo the kernel says `sudo` ran
// (one sudo process, no terminal), in a session with the login uid
// `login`.
ElevationFacts root_by(std::optional<uid_t> sudo, std::optional<uid_t> login = std::nullopt) {
  ElevationFacts facts;
  if (sudo) facts.parent = Ancestor{90, 80, 7, *sudo, 0, std::pair<dev_t, ino_t>(8, 42)};
  facts.login_uid = login;
  return facts;
}

// What settle_elevation leaves a process of root's with `vars` set (and
// HOME, MAIL, USER naming root), the kernel saying `facts`: its ids, groups, whether root can be taken
// back, the variables it then has, and the result, one line each. Run in a
// child, which the drop changes for good.
std::string after_drop(const std::map<std::string, std::string>& vars, const ElevationFacts& facts = root_by(65534)) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::clearenv();
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("MAIL", "/var/mail/root", 1);
    ::setenv("PATH", "/usr/sbin:/usr/bin", 1);
    ::setenv("COMPUTERNAME", "lab-7", 1);
    ::setenv("SUDO_COMMAND", "/usr/bin/kyt daemon start", 1);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    const auto refused = settle_elevation(facts);
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    ::getresuid(&r, &e, &s);
    ::getresgid(&rg, &eg, &sg);
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    std::string text = refused ? "error: " + *refused : ::getuid() != 0 ? "dropped to " + std::to_string(::getuid())
                                                                        : "nothing to drop";
    text += "\nuid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + " gid " +
            std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg) + " groups";
    for (int i = 0; i < n; ++i) text += " " + std::to_string(groups[i]);
    text += std::string("\nroot again: ") + (::setuid(0) == 0 ? "yes" : "no");
    text += std::string("\nelevated: ") + (elevated_through_sudo() ? "yes" : "no");
    for (const char* name : {"HOME", "USER", "MAIL", "SUDO_UID", "SUDO_USER", "SUDO_COMMAND", "COMPUTERNAME",
                             "KYT_HOME", "XDG_DATA_HOME", "PATH"}) {
      const char* v = std::getenv(name);
      text += "\n" + std::string(name) + "=" + (v != nullptr ? v : "(unset)");
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return got;
}

TEST(DeElevation, ACommandRunThroughSudoDropsToTheInvokingUserForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string own_folder = fs::path(started_image_path().value_or("")).parent_path().string();
  EXPECT_EQ(after_drop({{"SUDO_UID", "65534"},
                        {"SUDO_GID", "65534"},
                        {"SUDO_USER", "nobody"},
                        {"KYT_HOME", "/srv/kyt home"},
                        {"XDG_DATA_HOME", "/srv/data"}}),
            "dropped to 65534\nuid 65534 65534 65534 gid 65534 65534 65534 groups 65534\nroot again: no\n"
            "elevated: yes\nHOME=/nonexistent\nUSER=nobody\nMAIL=(unset)\nSUDO_UID=(unset)\nSUDO_USER=(unset)\n"
            "SUDO_COMMAND=(unset)\nCOMPUTERNAME=lab-7\nKYT_HOME=/srv/kyt home\nXDG_DATA_HOME=/srv/data\n"
            "PATH=/usr/sbin:/usr/bin:" + own_folder);
  // Whatever cannot say whom to drop to leaves the process root, with an
  // error the command ends on; a root login and sudo run by root stay root.
  struct Case {
    std::map<std::string, std::string> vars;
    ElevationFacts facts;
    std::string result;
  };
  const ElevationFacts by_nobody = root_by(65534);
  const std::string why = " \u2014 refusing to run as root";
  const std::vector<Case> stays_root = {
      {{}, {}, "nothing to drop"},
      {{{"SUDO_UID", "0"}, {"SUDO_GID", "0"}, {"SUDO_USER", "root"}}, root_by(0), "nothing to drop"},
      {{{"SUDO_UID", "x"}, {"SUDO_USER", "nobody"}}, by_nobody,
       "error: DEELEVATE_FAIL: SUDO_UID is not a user id: \"x\"" + why},
      {{{"SUDO_UID", "4294967295"}, {"SUDO_USER", "nobody"}}, by_nobody,
       "error: DEELEVATE_FAIL: SUDO_UID is not a user id: \"4294967295\"" + why},
      {{{"SUDO_UID", "0"}, {"SUDO_USER", "root"}}, by_nobody,
       "error: DEELEVATE_FAIL: SUDO_UID 0 is not the user who ran sudo (uid 65534)" + why},
      {{{"SUDO_UID", "65534"}, {"SUDO_GID", "0"}}, by_nobody,
       "error: DEELEVATE_FAIL: SUDO_GID 0 is not a group of nobody" + why},
      {{{"SUDO_UID", "65534"}}, {}, "error: DEELEVATE_FAIL: SUDO_UID 65534 cannot be checked: sudo did not start this "
                                    "process and its session has no login uid" + why},
  };
  for (const Case& c : stays_root) {
    const std::string got = after_drop(c.vars, c.facts);
    EXPECT_TRUE(got.starts_with(c.result)) << got;
    EXPECT_NE(got.find("\nuid 0 0 0 gid 0 0 0 groups"), std::string::npos) << got;
    EXPECT_NE(got.find("\nroot again: yes\nelevated: no\nHOME=/root\n"), std::string::npos) << got;
  }
  // Root's own sudo stays root with no claim left for what it starts to
  // judge again; a root login keeps what it has.
  for (const ElevationFacts& by_root : {root_by(0), root_by(0, 65534)}) {
    const std::string got = after_drop({{"SUDO_UID", "0"}, {"SUDO_GID", "0"}, {"SUDO_USER", "root"}}, by_root);
    EXPECT_TRUE(got.starts_with("nothing to drop\nuid 0 0 0")) << got;
    EXPECT_NE(got.find("\nSUDO_UID=(unset)\nSUDO_USER=(unset)\nSUDO_COMMAND=(unset)\nCOMPUTERNAME=lab-7\n"),
              std::string::npos)
        << got;
  }
}

}  // namespace
}  // namespace kyt::platform
