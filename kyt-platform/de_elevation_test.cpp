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

#include "test-support/env_lookup.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

using kyt::testing::env_of;

TEST(DeElevation, IdentityFromSudo) {
  struct Case {
    std::map<std::string, std::string> env;
    uid_t euid;
    bool error;
    std::optional<uid_t> uid;  // token's uid, nullopt for none
    gid_t gid;
  };
  const Case cases[] = {
      {{{"SUDO_UID", "65534"}}, 1000, false, std::nullopt, 0},  // not elevated: nothing looked at
      {{}, 0, false, std::nullopt, 0},                           // root without sudo
      {{{"SUDO_UID", ""}}, 0, false, std::nullopt, 0},
      {{{"SUDO_UID", "65534"}}, 0, false, 65534, 65534},  // gid from the password database
      {{{"SUDO_UID", "65534"}, {"SUDO_GID", "100"}}, 0, false, 65534, 100},
      {{{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, 0, false, 0, 0},  // sudo from root: still elevated
      {{{"SUDO_UID", "12x"}}, 0, true, std::nullopt, 0},
      {{{"SUDO_UID", "-1"}}, 0, true, std::nullopt, 0},
      {{{"SUDO_UID", "4294967295"}}, 0, true, std::nullopt, 0},
      {{{"SUDO_UID", "65534"}, {"SUDO_GID", "g"}}, 0, true, std::nullopt, 0},
      {{{"SUDO_UID", "3999999"}}, 0, true, std::nullopt, 0},  // unknown user, no SUDO_GID
      {{{"SUDO_UID", "3999999"}, {"SUDO_GID", "3999999"}}, 0, false, 3999999, 3999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + " euid " + std::to_string(c.euid));
    auto env = env_of(c.env);
    auto token = shell_user_token(env, c.euid);
    ASSERT_EQ(!token, c.error);
    if (token) {
      ASSERT_EQ(token->has_value(), c.uid.has_value());
      if (c.uid) {
        EXPECT_EQ((*token)->uid, *c.uid);
        EXPECT_EQ((*token)->gid, c.gid);
      }
    }
  }
}

TEST(DeElevation, NothingStartedWithoutAnIdentityToDropTo) {
  const std::vector<std::string> args{"daemon", "run", "--detached"};
  auto not_elevated = spawn_with_user_token("/bin/true", args, env_of({{"SUDO_UID", "65534"}}), 1000);
  ASSERT_TRUE(not_elevated);
  EXPECT_FALSE(*not_elevated);
  auto no_sudo = spawn_with_user_token("/bin/true", args, env_of({}), 0);
  ASSERT_TRUE(no_sudo);
  EXPECT_FALSE(*no_sudo);
  auto bad = spawn_with_user_token("/bin/true", args, env_of({{"SUDO_UID", "x"}}), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(deelevate_fail_serve_line(bad.error().message()),
            "DEELEVATE_FAIL: SUDO_UID is not a user id: \"x\" — refusing to serve with the elevated token; run kyt "
            "from an unelevated shell");
}

// A folder "out" in `dir` that the de-elevated program may write to.
fs::path open_out_folder(const TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  fs::permissions(out, fs::perms::all);
  return out;
}

// Waits (bounded) for `path` to appear, for a child that is not ours to wait on.
bool wait_for_file(const fs::path& path) {
  return testing::eventually([&] { return fs::exists(path); });
}

TEST(DeElevation, StartsTheProgramAsTheSudoUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const fs::path out = open_out_folder(dir);
  const std::string script =
      "exec > " + (out / "facts").string() +
      ".tmp; id -u; id -g; id -G; echo \"$HOME|$USER|$KYT_HOME|$SUDO_UID|$XDG_DATA_HOME|$XDG_RUNTIME_DIR\"; "
      // Listed from a subshell through a file, not a pipe: a pipeline's ends
      // can still be open in the shell while ls reads its descriptors, and a
      // redirection in the shell itself saves a descriptor.
      "(ls /proc/$$/fd > " + (out / "fds").string() + "); tr '\\n' ' ' < " + (out / "fds").string() + "; "
      "echo; ps -o sid= -p $$ | tr -d ' '; echo $$; mv " +
      (out / "facts").string() + ".tmp " + (out / "facts").string();
  const std::vector<std::string> args{"-c", script};
  const fs::path run = dir / "run";
  fs::create_directory(run);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  auto env = env_of({{"SUDO_UID", "65534"},
                     {"SUDO_GID", "65534"},
                     {"KYT_HOME", "/srv/kyt home"},
                     {"XDG_DATA_HOME", "/srv/data"},
                     {"XDG_RUNTIME_DIR", run.string()}});
  auto pid = spawn_with_user_token("/bin/sh", args, env, 0);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(*pid);
  ASSERT_TRUE(wait_for_file(out / "facts"));
  std::istringstream facts(read_file(out / "facts"));
  std::string uid, gid, groups, vars, fds, sid, shell_pid;
  std::getline(facts, uid);
  std::getline(facts, gid);
  std::getline(facts, groups);
  std::getline(facts, vars);
  std::getline(facts, fds);
  std::getline(facts, sid);
  std::getline(facts, shell_pid);
  EXPECT_EQ(uid, "65534");
  EXPECT_EQ(gid, "65534");
  EXPECT_EQ(groups, "65534");  // root's groups are gone
  EXPECT_EQ(vars, "/nonexistent|nobody|/srv/kyt home||/srv/data|" + run.string());
  EXPECT_EQ(fds, "0 1 2 ");  // nothing of this process leaks in
  EXPECT_EQ(shell_pid, std::to_string(**pid));
  // A session of its own (led by the intermediate process, so the program
  // can never take a controlling terminal).
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_NE(sid, shell_pid);
}

// The program gets what the invoking environment passed on, less what sudo
// added and what names root, and finds kyt's folder on its PATH.
TEST(DeElevation, TheProgramGetsTheInvokingEnvironmentLessWhatSudoAdded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const fs::path out = open_out_folder(dir);
  const std::vector<std::string> args{"-c", "env > " + (out / "env").string() + ".tmp; mv " + (out / "env").string() +
                                                ".tmp " + (out / "env").string()};
  const std::vector<std::string> inherited{"COMPUTERNAME=lab-7", "KYT_NTP_SERVER=off", "SUDO_USER=nobody",
                                           "SUDO_COMMAND=/usr/bin/kyt daemon start", "MAIL=/var/mail/root",
                                           "HOME=/root", "PATH=/usr/sbin:/usr/bin", "LANG=C.UTF-8"};
  auto env = env_of({{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"PATH", "/usr/sbin:/usr/bin"}});
  auto pid = spawn_with_user_token("/bin/sh", args, env, inherited, 0);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(*pid);
  ASSERT_TRUE(wait_for_file(out / "env"));
  const std::string got = "\n" + read_file(out / "env");
  for (const char* line : {"COMPUTERNAME=lab-7", "KYT_NTP_SERVER=off", "LANG=C.UTF-8", "HOME=/nonexistent", "USER=nobody",
                           "PATH=/usr/sbin:/usr/bin:/bin"}) {
    EXPECT_NE(got.find("\n" + std::string(line) + "\n"), std::string::npos) << line << " in" << got;
  }
  for (const char* name : {"SUDO_", "MAIL=", "HOME=/root"}) EXPECT_EQ(got.find(name), std::string::npos) << got;
}

TEST(DeElevation, ExecFailureIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::vector<std::string> args;
  auto r = spawn_with_user_token("/nonexistent/kyt", args, env_of({{"SUDO_UID", "65534"}}), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_EQ(deelevate_fail_start_line(r.error().message()),
            "DEELEVATE_FAIL: " + r.error().message() +
                " — refusing to start an ELEVATED daemon (it would deny unelevated clients); run kyt from an "
                "unelevated shell");
}

// What drop_sudo_elevation leaves a process of root's with `vars` set (and
// HOME, MAIL, USER naming root): its ids, groups, whether root can be taken
// back, the variables it then has, and the result, one line each. Run in a
// child, which the drop changes for good.
std::string after_drop(const std::map<std::string, std::string>& vars) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::clearenv();
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("MAIL", "/var/mail/root", 1);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    auto dropped = drop_sudo_elevation();
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    ::getresuid(&r, &e, &s);
    ::getresgid(&rg, &eg, &sg);
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    std::string text = !dropped ? "error: " + dropped.error().message()
                       : *dropped ? "dropped to " + std::to_string((*dropped)->uid)
                                  : "nothing to drop";
    text += "\nuid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + " gid " +
            std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg) + " groups";
    for (int i = 0; i < n; ++i) text += " " + std::to_string(groups[i]);
    text += std::string("\nroot again: ") + (::setuid(0) == 0 ? "yes" : "no");
    text += std::string("\nelevated: ") + (elevated_through_sudo() ? "yes" : "no");
    for (const char* name : {"HOME", "USER", "MAIL", "SUDO_UID", "SUDO_USER"}) {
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
  EXPECT_EQ(after_drop({{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"SUDO_USER", "nobody"}}),
            "dropped to 65534\nuid 65534 65534 65534 gid 65534 65534 65534 groups 65534\nroot again: no\n"
            "elevated: yes\nHOME=/nonexistent\nUSER=nobody\nMAIL=(unset)\nSUDO_UID=(unset)\nSUDO_USER=(unset)");
  // Whatever cannot say whom to drop to leaves the process root, with an
  // error the command ends on; a root login and sudo run by root stay root.
  struct Case {
    std::map<std::string, std::string> vars;
    std::string result;
  };
  const std::vector<Case> stays_root = {
      {{}, "nothing to drop"},
      {{{"SUDO_UID", "0"}, {"SUDO_GID", "0"}, {"SUDO_USER", "root"}}, "nothing to drop"},
      {{{"SUDO_UID", "x"}, {"SUDO_USER", "nobody"}}, "error: SUDO_UID is not a user id: \"x\""},
      {{{"SUDO_USER", "nobody"}},
       "error: SUDO_USER names \"nobody\" but SUDO_UID does not name a user other than root"},
      {{{"SUDO_UID", "0"}, {"SUDO_USER", "nobody"}},
       "error: SUDO_USER names \"nobody\" but SUDO_UID does not name a user other than root"},
  };
  for (const Case& c : stays_root) {
    const std::string got = after_drop(c.vars);
    EXPECT_TRUE(got.starts_with(c.result + "\nuid 0 0 0 gid 0 0 0 groups")) << got;
    EXPECT_NE(got.find("\nroot again: yes\nelevated: no\nHOME=/root\n"), std::string::npos) << got;
  }
}

TEST(DeElevation, OutcomeLines) {
  EXPECT_EQ(deelevated_respawn_line(4242), "DEELEVATED_RESPAWN: unelevated daemon pid 4242; elevated copy exits");
}

}  // namespace
}  // namespace kyt::platform
