/*
 * Hands decide_elevation made-up kernel facts and claims and compares each outcome as one string.
 * sudo_proc, other_proc and facts build the kernel's side; claims and with build the SUDO_* side,
 * which env_of turns into a lookup. Since the facts are passed in, the tables need neither root
 * nor a real sudo. The expected texts do depend on nobody and daemon having uids 65534 and 1. The
 * last test reads the facts of the running process instead.
 */
#include "kyt-platform/elevation_decision.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/env_lookup.h"

namespace kyt::platform {
namespace {

using kyt::testing::env_of;

// Two users the password database always has: A runs sudo, B is the user
// another rule runs things as.
constexpr uid_t kA = 65534;  // nobody
// B must differ from both root and A, or the rows with sudo inside sudo could not tell whose claim
// was accepted.
constexpr uid_t kB = 1;      // daemon

// One device and inode shared by every sudo_proc, so that a parent and grandparent compare as the
// same program. One row gives its grandparent inode 43 to break that match.
const std::pair<dev_t, ino_t> kSudoFile{8, 42};

// A process running sudo (`leads`: it leads its own session).
Ancestor sudo_proc(pid_t pid, pid_t ppid, uid_t ruid, bool leads = false) {
  // A leader's session id is its own pid; the others share session 7, which is no process's pid in
  // the tables. The effective uid is 0 whoever ran it, as sudo is setuid root, so it is the real
  // uid that tells the invoker.
  return {pid, ppid, leads ? pid : 7, ruid, 0, kSudoFile};
}
// A process running anything else.
Ancestor other_proc(pid_t pid, pid_t ppid, uid_t ruid, uid_t euid) { return {pid, ppid, 7, ruid, euid, std::nullopt}; }

// A process of root's (or of `uid`, all three ids) with `parent` above it
// and `grandparent` above that.
ElevationFacts facts(std::optional<Ancestor> parent, std::optional<Ancestor> grandparent = std::nullopt,
                     std::optional<uid_t> login = std::nullopt, uid_t uid = 0) {
  ElevationFacts f;
  f.ruid = f.euid = f.suid = uid;
  // The gids take the same number as the uid, so each set of three agrees and the mixed-ids
  // refusal stays out of the way. The setuid test overwrites all six afterwards.
  f.rgid = f.egid = f.sgid = uid;
  f.parent = parent;
  f.grandparent = grandparent;
  f.login_uid = login;
  return f;
}

std::map<std::string, std::string> claims(uid_t uid, const std::string& name, gid_t gid) {
  return {{"SUDO_UID", std::to_string(uid)}, {"SUDO_GID", std::to_string(gid)}, {"SUDO_USER", name}};
}
// The claimed gid has to be a group of the claimed user, as the row with gid 0 shows. For these
// users it has the same number as the uid.
const std::map<std::string, std::string> kClaimsA = claims(kA, "nobody", kA);
const std::map<std::string, std::string> kClaimsB = claims(kB, "daemon", kB);
const std::map<std::string, std::string> kClaimsRoot = claims(0, "root", 0);

// Takes vars by value, so the shared claim maps stay unchanged. A change replaces or adds a
// variable but cannot remove one; a row that needs one missing writes its own map.
std::map<std::string, std::string> with(std::map<std::string, std::string> vars,
                                        const std::map<std::string, std::string>& changes) {
  for (const auto& [k, v] : changes) vars[k] = v;
  return vars;
}

// Flattens an answer so that a row can state its outcome as one string. user is read in the
// UserThroughSudo case alone, because decide_elevation leaves it empty in the others and reading
// it there would be undefined.
std::string answer_text(const ElevationAnswer& a) {
  switch (a.runs_as) {
    case RunsAs::PlainUser:
      return "plain user";
    case RunsAs::RootLogin:
      return "root login";
    case RunsAs::RootThroughSudo:
      return "root through sudo";
    case RunsAs::UserThroughSudo:
      return "drop " + std::to_string(a.user->uid) + " " + std::to_string(a.user->gid);
    case RunsAs::Refused:
      return a.refusal;
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler that
  // warns about unhandled cases can point here when RunsAs grows.
  return "?";
}

// Wraps a reason in the text expected from drop_fail_line. The refusal for mixed ids ends
// differently, so the setuid test has its own tail.
std::string refused(const std::string& why) {
  return "DEELEVATE_FAIL: " + why +
         " \u2014 refusing to run as root; run kyt from an unelevated shell, or through sudo from the shell of the "
         "user it works for";
}

// Every shape a command can be started in, as the kernel shows it, with the
// claims it carries: whom it runs as, or the line that refuses it.
TEST(ElevationDecision, EveryShapeOfSudoSuAndSetuid) {
  const std::string a = std::to_string(kA);
  const std::string b = std::to_string(kB);
  // The user's shell, and the shells and programs of root's.
  const Ancestor a_shell = other_proc(90, 80, kA, kA);
  // Both shells have pid 90, the parent pid of a_sudo, so either can stand above it.
  const Ancestor root_shell = other_proc(90, 80, 0, 0);
  // A's sudo run from A's shell; with a terminal its monitor between.
  const Ancestor a_sudo = sudo_proc(100, 90, kA);
  // Its parent pid 100 is a_sudo's pid, and it leads session 101.
  const Ancestor a_monitor = sudo_proc(101, 100, kA, true);
  // want is matched whole, so a refused row pins the reason as well, and with it the order of the
  // checks. Uid 3999999 is turned down for differing from sudo's 65534, not for lacking a password
  // entry. 4294967295, the value that means no id, fails as a number, while 4294967294 is read and
  // fails on the comparison.
  struct Row {
    std::string name;
    ElevationFacts facts;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // facts takes the parent, the grandparent and the login uid, in that order. When B's tool claims
  // A, the parent sudo has real uid 1, so the claim of 65534 is refused even though the
  // grandparent sudo was A's. A monitor with real uid 0 that leads its session under a_sudo is
  // looked through to the front end's 65534; with inode 43 on the grandparent, the parent's own 0
  // counts instead. With no sudo above, the user's own process as parent or the login uid can back
  // a claim, and with neither it is refused.
  const std::vector<Row> rows = {
      // Not root.
      {"a plain user", facts(a_shell, std::nullopt, std::nullopt, kA), {}, "plain user"},
      {"a plain user with claims of root", facts(a_shell, std::nullopt, std::nullopt, kA), kClaimsRoot, "plain user"},
      {"runuser or setpriv to a user", facts(root_shell, std::nullopt, std::nullopt, kA), kClaimsA, "plain user"},
      // Root without sudo.
      {"a root login", facts(root_shell), {}, "root login"},
      {"su -c from a user's shell: su's effective uid is root's", facts(other_proc(95, 90, kA, 0), a_shell), {},
       "root login"},
      {"a daemon started by root's command, re-parented", facts(other_proc(1, 0, 0, 0)), {}, "root login"},
      {"a daemon started by root's sudo, whose claims were dropped", facts(other_proc(1, 0, 0, 0)), {}, "root login"},
      {"sudo -s with a login uid: the shell's claims are checked against it", facts(root_shell, std::nullopt, kA),
       kClaimsA, "drop " + a + " " + a},
      {"sudo -s with no login uid", facts(root_shell), kClaimsA,
       refused("SUDO_UID " + a +
               " cannot be checked: sudo did not start this process and its session has no login uid")},
      {"env -i under a user's sudo", facts(a_sudo, a_shell), {},
       refused("sudo was run by uid " + a + " but SUDO_UID is not set")},
      // A user's sudo.
      {"sudo without a terminal", facts(a_sudo, a_shell), kClaimsA, "drop " + a + " " + a},
      {"sudo on a terminal, its monitor between", facts(a_monitor, a_sudo), kClaimsA, "drop " + a + " " + a},
      {"a monitor that is root's, below the user's front end", facts(sudo_proc(101, 100, 0, true), a_sudo), kClaimsA,
       "drop " + a + " " + a},
      {"sudo run in place from the user's shell", facts(a_shell), kClaimsA, "drop " + a + " " + a},
      {"a fake sudo of the user's, not setuid", facts(other_proc(95, 90, kA, kA), a_shell), kClaimsA,
       "drop " + a + " " + a},
      // sudo inside sudo: the inner one ran kyt, whoever ran the outer one.
      {"A's sudo -u B sudo, no terminal", facts(sudo_proc(110, 100, kB), a_sudo), kClaimsB, "drop " + b + " " + b},
      {"A's sudo -u B sudo, on a terminal", facts(sudo_proc(111, 110, kB, true), sudo_proc(110, 101, kB)), kClaimsB,
       "drop " + b + " " + b},
      {"B's tool claims A through B's sudo", facts(sudo_proc(110, 100, kB), a_sudo), kClaimsA,
       refused("SUDO_UID " + a + " is not the user who ran sudo (uid " + b + ")")},
      {"B's tool claims A through B's sudo made a session leader", facts(sudo_proc(110, 100, kB, true), a_sudo),
       kClaimsA, refused("SUDO_UID " + a + " is not the user who ran sudo (uid " + b + ")")},
      {"B's tool, run by root's sudo, claims root", facts(sudo_proc(110, 100, kB), sudo_proc(100, 90, 0)), kClaimsRoot,
       refused("SUDO_UID 0 is not the user who ran sudo (uid " + b + ")")},
      {"B's tool, run by root's sudo, claims root from a session leader",
       facts(sudo_proc(110, 100, kB, true), sudo_proc(100, 90, 0)), kClaimsRoot,
       refused("SUDO_UID 0 is not the user who ran sudo (uid " + b + ")")},
      {"a sudo session leader under a sudo of another file",
       facts(sudo_proc(101, 100, 0, true), Ancestor{100, 90, 7, kA, 0, std::pair<dev_t, ino_t>(8, 43)}), kClaimsA,
       refused("SUDO_UID " + a + " is not the user who ran sudo (uid 0)")},
      // Root's own sudo.
      {"root's sudo", facts(sudo_proc(100, 90, 0), root_shell), kClaimsRoot, "root through sudo"},
      {"root's sudo on a terminal", facts(sudo_proc(101, 100, 0, true), sudo_proc(100, 90, 0)), kClaimsRoot,
       "root through sudo"},
      {"root's sudo in a session a user logged in to", facts(sudo_proc(100, 90, 0), root_shell, kA), kClaimsRoot,
       "root through sudo"},
      {"root's sudo -b, gone before kyt looks, no login uid", facts(other_proc(1, 0, 0, 0)), kClaimsRoot,
       refused("SUDO_UID 0 cannot be checked: sudo did not start this process and its session has no login uid")},
      // What a rule with SETENV lets the user write.
      {"claims root", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_UID", "0"}, {"SUDO_USER", "root"}}),
       refused("SUDO_UID 0 is not the user who ran sudo (uid " + a + ")")},
      {"claims root with the user's login uid", facts(a_sudo, a_shell, kA), kClaimsRoot,
       refused("SUDO_UID 0 is not the user who ran sudo (uid " + a + ")")},
      {"empty claims", facts(a_sudo, a_shell), {{"SUDO_UID", ""}, {"SUDO_USER", ""}},
       refused("SUDO_UID is not a user id: \"\"")},
      {"another user's", facts(a_sudo, a_shell), kClaimsB,
       refused("SUDO_UID " + b + " is not the user who ran sudo (uid " + a + ")")},
      {"gid 0", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_GID", "0"}}),
       refused("SUDO_GID 0 is not a group of nobody")},
      {"a uid with no password entry", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_UID", "3999999"}}),
       refused("SUDO_UID 3999999 is not the user who ran sudo (uid " + a + ")")},
      {"a name that is not the uid's", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_USER", "daemon"}}),
       refused("SUDO_USER \"daemon\" is not the name of uid " + a + " (\"nobody\")")},
      {"the no-id value", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_UID", "4294967295"}}),
       refused("SUDO_UID is not a user id: \"4294967295\"")},
      {"the id below it", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_UID", "4294967294"}}),
       refused("SUDO_UID 4294967294 is not the user who ran sudo (uid " + a + ")")},
      {"a leading space", facts(a_sudo, a_shell), with(kClaimsA, {{"SUDO_UID", " " + a}}),
       refused("SUDO_UID is not a user id: \" " + a + "\"")},
      {"the login uid disagrees", facts(a_sudo, a_shell, kB), kClaimsA,
       refused("SUDO_UID " + a + " is not this session's login user (uid " + b + ")")},
  };
  for (const Row& row : rows) {
    // Names the row in a failure; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer_text(decide_elevation(row.facts, env_of(row.env))), row.want);
  }
}

// A setuid or setgid copy of kyt: refused whatever the environment says,
// also with the user's own claims that would pass the elevation gate.
TEST(ElevationDecision, ASetuidCopyIsRefusedWhateverTheEnvironmentSays) {
  const std::string tail =
      " \u2014 kyt is not a setuid program; run it as the user it works for, or through sudo from their shell";
  // ids is the middle of the expected line: real, effective and saved uids, then the gids in the
  // same order.
  struct Row {
    std::string name;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    std::string ids;
  };
  // Each row breaks a different part of the comparison. With a saved uid of 0, real and effective
  // agree at 65534, so only the check of effective against saved catches it; setgid root has
  // matching uids and is caught by its gids. Only the first row has effective uid 0: the others
  // would come out as plain users if the not-root test ran first.
  const std::vector<Row> rows = {
      {"setuid root", kA, 0, 0, kA, kA, kA, "uids 65534/0/0 and gids 65534/65534/65534"},
      {"setgid root", kA, kA, kA, kA, 0, 0, "uids 65534/65534/65534 and gids 65534/0/0"},
      {"setuid to another user", kA, kB, kB, kA, kA, kA, "uids 65534/1/1 and gids 65534/65534/65534"},
      {"a saved uid of root's", kA, kA, 0, kA, kA, kA, "uids 65534/65534/0 and gids 65534/65534/65534"},
  };
  const Ancestor su_parent = other_proc(95, 90, kA, 0);
  for (const Row& row : rows) {
    // Both environments must give the same line, since the ids are judged before any variable is
    // looked up.
    for (const auto& env : {std::map<std::string, std::string>{}, kClaimsA}) {
      SCOPED_TRACE(row.name);
      ElevationFacts f = facts(su_parent, std::nullopt, kA);
      f.ruid = row.r, f.euid = row.e, f.suid = row.s, f.rgid = row.rg, f.egid = row.eg, f.sgid = row.sg;
      EXPECT_EQ(answer_text(decide_elevation(f, env_of(env))),
                "DEELEVATE_FAIL: this process runs with real, effective and saved " + row.ids + tail);
    }
  }
}

// This test process: its ids are one user's, and what the kernel shows of
// its ancestry is read.
TEST(ElevationDecision, TheFactsOfThisProcess) {
  const ElevationFacts f = read_elevation_facts();
  EXPECT_EQ(f.ruid, ::getuid());
  EXPECT_EQ(f.euid, ::geteuid());
  // ASSERT, because the lines below read through parent.
  ASSERT_TRUE(f.parent);
  EXPECT_EQ(f.parent->pid, ::getppid());
  EXPECT_EQ(f.parent->sid, ::getsid(::getppid()));
  // A parent with ppid 0 must have no grandparent, and one with ppid 80, say, must have one. With
  // ppid 1 both sides are true whether or not a grandparent was read.
  EXPECT_EQ(f.parent->ppid > 0, f.grandparent.has_value() || f.parent->ppid == 1);
}

}  // namespace
}  // namespace kyt::platform
