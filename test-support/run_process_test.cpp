/*
 * Tests the process runner against real children, mostly small shell scripts started through `sh`,
 * along with the kyt environment check and the KytEnv and TempDir helpers. The runner tests aim at
 * the places where a child could hang or harm the test program: full pipes, unread input,
 * background processes that outlive the shell, and inherited signal settings. Results are judged
 * by the fields of ProcessResult, with describe() as the message where a plain exit is expected.
 */
#include "test-support/run_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {
namespace {

// An empty environment is replaced by clean_env(), so a script cannot be run with no variables at
// all through this helper.
ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
  if (options.env.empty()) options.env = clean_env();
  return run_process({"/bin/sh", "-c", script}, options);
}

TEST(RunKyt, VersionLine) {
  KytEnv env;
  auto r = env.run({"--version"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "kyt 0.30.5\n");
  EXPECT_EQ(r.err, "");
}

// kyt is started only with a data home and runtime folder inside the
// temporary folder; anything else could reach the user's real ones.
TEST(RunKyt, RefusedWithoutATemporaryDataHomeAndRuntimeFolder) {
  const KytEnv env;
  const std::string home = env.kyt_home().string(), run = env.runtime_dir().string();
  struct Case {
    EnvOverrides env;
    std::string risk;  // a part of the reason; empty: none
  };
  // Each case is laid over clean_env(), which has neither a home nor a runtime folder, so what a
  // case leaves out is really unset.
  const Case cases[] = {
      {{{"KYT_HOME", home}, {"XDG_RUNTIME_DIR", run}}, ""},
      {{{"KYT_HOME", "home"}, {"XDG_RUNTIME_DIR", run}}, ""},  // relative to the working folder below
      {{{"HOME", "/home/someone"}}, "KYT_HOME is not set; XDG_RUNTIME_DIR is not set"},
      {{{"KYT_HOME", ""}, {"HOME", "/home/someone"}, {"XDG_RUNTIME_DIR", run}}, "KYT_HOME is not set"},
      {{{"XDG_DATA_HOME", "/home/someone/.local/share"}, {"XDG_RUNTIME_DIR", run}}, "KYT_HOME is not set"},
      {{{"SUDO_USER", "someone"}, {"XDG_RUNTIME_DIR", run}}, "KYT_HOME is not set"},
      // Nothing kyt could find a data home by: it reaches none.
      {{{"XDG_RUNTIME_DIR", run}}, ""},
      {{}, "XDG_RUNTIME_DIR is not set"},
      {{{"KYT_HOME", home}, {"XDG_RUNTIME_DIR", "run"}}, "XDG_RUNTIME_DIR=run is not an absolute path"},
      {{{"KYT_HOME", "/root/.local/share/kyt-core"}, {"XDG_RUNTIME_DIR", run}}, "KYT_HOME=/root/.local/share/kyt-core is not inside"},
      {{{"KYT_HOME", home + "/../../.."}, {"XDG_RUNTIME_DIR", run}}, "is not inside"},
      {{{"KYT_HOME", home}, {"XDG_RUNTIME_DIR", "/tmp"}}, "XDG_RUNTIME_DIR=/tmp is not inside"},
  };
  for (const Case& c : cases) {
    // env.root() is the working folder, which puts the relative KYT_HOME=home inside the temporary
    // folder.
    const std::string risk = kyt_env_risk(apply_env(clean_env(), c.env), env.root());
    if (c.risk.empty()) {
      EXPECT_EQ(risk, "");
    } else {
      // Only a part is compared, since the full reason also names the temporary folder, which
      // varies with TMPDIR.
      EXPECT_NE(risk.find(c.risk), std::string::npos) << risk;
    }
  }
  // Refused before it starts, and the test told.
  ProcessResult r;
  // The macro catches the failure private_kyt_env adds and passes only if there is exactly one
  // with this text. `r` is declared outside so its spawn_error can be checked afterwards.
  EXPECT_NONFATAL_FAILURE(r = run_kyt({"--version"}, {{"HOME", "/home/someone"}}),
                          "without a temporary data home and runtime folder");
  EXPECT_EQ(r.spawn_error, "refused: KYT_HOME is not set; XDG_RUNTIME_DIR is not set");
  // kyt is found as a later word, not just as argv[0]; the next line's path ends in kyt but is no
  // regular file, so it does not count.
  EXPECT_TRUE(starts_kyt({"/usr/bin/unshare", "-n", "--", kyt_binary().string(), "daemon", "start"}));
  EXPECT_FALSE(starts_kyt({"/bin/ls", (env.runtime_dir() / "kyt").string()}));
}

TEST(RunProcess, CapturesBothStreamsAndExitCode) {
  auto r = sh("printf out; printf err >&2; exit 3");
  EXPECT_TRUE(r.exited_with(3)) << r.describe();
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds by default (64 KiB on Linux), so a runner that drained one stream
  // before the other would leave the child stuck in a write.
  auto r = sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out.size(), 600000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(RunProcess, FeedsStandardInput) {
  ProcessOptions o;
  // 500000 letters plus the 5 bytes of "\nend\n" make the 500005 that wc counts. The text needs
  // many partial writes, and wc ends only once its input is closed.
  o.stdin_text = std::string(500000, 'a') + "\nend\n";
  auto r = sh("wc -c", o);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(std::stoul(r.out), 500005u);

  o.stdin_text.reset();  // /dev/null
  r = sh("cat", o);
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, ChildThatIgnoresInputDoesNotHangOrKillUs) {
  ProcessOptions o;
  // 1 MiB does not fit in the pipe, so the runner still has input left when the shell exits and
  // must cope with the broken pipe without dying of SIGPIPE.
  o.stdin_text = std::string(1 << 20, 'x');
  auto r = sh("exit 0", o);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
}

// True once `pid` has ended (gone, or a zombie waiting for its parent).
bool process_ended(const std::string& pid) {
  // Up to 500 tries 10 ms apart, about 5 seconds. The wait is needed because the killed process is
  // not our child and cannot be waited for with waitpid.
  for (int i = 0; i < 500; ++i) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    // The state letter stands two characters after the last ')'; searching from the back copes
    // with a program name that itself contains one. read_file gives "" when the process is gone.
    auto paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
  ProcessOptions o;
  o.timeout = std::chrono::seconds(2);  // room for a loaded machine to start the shell
  // The shell prints the id of its background sleep and then waits, so both are alive at the
  // limit. The sleep shares the shell's process group and must die with it.
  auto r = sh("sleep 60 & echo $!; wait", o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  ASSERT_FALSE(r.out.empty());
  std::string grandchild = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(process_ended(grandchild)) << "the background child outlived the time limit";
}

TEST(RunProcess, ReportsSignalAndExecFailure) {
  auto r = sh("kill -TERM $$");
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.exit_code, -1);

  // The child itself ends with code 127, yet exited_with(127) is false because spawn_error is set;
  // a failed start cannot pass for a program that returned 127.
  auto missing = run_process({"/nonexistent/program"}, {});
  EXPECT_FALSE(missing.spawn_error.empty());
  EXPECT_FALSE(missing.exited_with(127));
}

TEST(RunProcess, ReturnsWhenChildEndsEvenIfGrandchildKeepsPipes) {
  // The sleep keeps the write ends open, so end of file does not come for 60 seconds; the runner
  // has to return on the shell's exit instead. The kill at the end cleans up the sleep.
  auto r = sh("sleep 60 & echo $!");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_FALSE(r.timed_out);
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
}

TEST(RunProcess, EnvironmentIsExactlyTheGivenOne) {
  // One variable added and one removed, so both kinds of override are seen from inside the child.
  auto base = apply_env(clean_env(), {{"KYT_X", "1"}, {"LANG", std::nullopt}});
  ProcessOptions o;
  o.env = base;
  auto r = sh("env | sort", o);
  EXPECT_NE(r.out.find("KYT_X=1\n"), std::string::npos);
  EXPECT_NE(r.out.find("KYT_NTP_SERVER=off\n"), std::string::npos);
  EXPECT_EQ(r.out.find("LANG="), std::string::npos);
  EXPECT_EQ(r.out.find("HOME="), std::string::npos);
}

TEST(RunProcess, IgnoredSignalsAreDefaultInTheChild) {
  // The disposition is changed in the test process because the child inherits it through fork, and
  // it is put back before the checks so later tests are unaffected.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  // `yes` dies of SIGPIPE when its reader goes away, unless SIGPIPE is ignored.
  auto r = sh("yes | head -n 1");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "") << "yes saw EPIPE instead of dying of SIGPIPE";
}

TEST(KytEnvTest, PrivateFoldersAndProcessEnvironment) {
  KytEnv env;
  struct stat st {};
  ASSERT_EQ(::stat(env.runtime_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // The variables are changed in this process while the guard lives; the block ends it so the
    // checks below see the earlier state again.
    auto guard = env.enter();
    EXPECT_EQ(std::string(std::getenv("KYT_HOME")), env.kyt_home().string());
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);
  }
  const char* home = std::getenv("KYT_HOME");
  EXPECT_TRUE(home == nullptr || std::string(home) != env.kyt_home().string());
}

TEST(TempDirTest, RemovesEverythingIncludingLockedFolders) {
  std::filesystem::path where;
  {
    TempDir dir;
    where = dir.path();
    // The folders are locked innermost first, since a/b could no longer be reached by an ordinary
    // user once a is closed. The destructor then has to open them again to delete the file.
    dir.write("a/b/c.txt", "x");
    EXPECT_EQ(read_file(dir / "a/b/c.txt"), "x");
    ::chmod((dir / "a/b").c_str(), 0);
    ::chmod((dir / "a").c_str(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace kyt::testing
