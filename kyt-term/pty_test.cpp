/*
 * These tests run real shell programs on real pseudo-terminals through spawn_under_pty() and judge
 * them by what comes back: output bytes, exit codes and error texts. Small helpers start a script,
 * collect its output and look up a process in /proc. A typical test spawns, takes the reader,
 * reads to the end of the output and then waits for the exit. Tests that need the program at a
 * known point first read a marker it prints, since program and test run at the same time.
 */
#include "kyt-term/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace kyt::term {
namespace {

using namespace std::chrono_literals;

// A failed start is recorded without ending the test and gives null, so callers must assert the
// result before using it.
std::shared_ptr<PtySurface> spawn(const PtyCommand& cmd, TerminalSize size = {}) {
  auto s = spawn_under_pty(cmd, size);
  if (!s) ADD_FAILURE() << s.error().text();
  return s ? *s : nullptr;
}

PtyCommand shell(const std::string& script) { return PtyCommand("/bin/sh").arg("-c").arg(script); }

// Everything the program writes, up to the end of its output.
std::string read_all(PtyReader& r) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      break;
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// Reads until `want` has appeared (or the output ends).
std::string read_until(PtyReader& r, const std::string& want) {
  // The whole text is searched after each read, so a marker split between two reads is still
  // found. The result may run past the marker when one read brought more.
  std::string out;
  std::uint8_t buf[4096];
  while (out.find(want) == std::string::npos) {
    auto n = r.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the parenthesised program name, which may itself hold a ')', hence
  // the search from the end. In "42 (sleep) Z 1" the last ')' is at 9, so the letter is at 11. A
  // zombie counts as gone.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Pty, RunsAProgramAndReportsItsExit) {
  auto s = spawn(shell("printf 'hello\\n'; exit 3"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->process_id());
  auto reader = s->take_reader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(**reader), "hello\r\n");  // the terminal turns \n into \r\n
  auto exit = s->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3u);
  EXPECT_EQ(s->wait()->code, 3u);  // a second wait gives the same status
}

TEST(Pty, ChildIsASessionLeaderOnItsTerminal) {
  // Fields 5 and 6 of the stat line are the process group and the session; both equal the shell's
  // own pid only if it leads both.
  auto s = spawn(shell("read a b c d pgrp sid rest < /proc/$$/stat; "
                       "test -t 0 && test -t 1 && echo \"$$ $pgrp $sid tty\""));
  ASSERT_TRUE(s);
  auto out = read_all(**s->take_reader());
  auto pid = std::to_string(*s->process_id());
  EXPECT_EQ(out, pid + " " + pid + " " + pid + " tty\r\n");
  s->wait();
}

TEST(Pty, CommandArgumentsFolderAndEnvironment) {
  PtyCommand cmd = shell("printf '%s|%s|%s|%s' \"$1\" \"$KYT_TEST_VAR\" \"$(pwd)\" \"$TERM\"");
  // After "-c script", the shell takes "sh" as $0 and "first arg" as $1; the space shows that
  // arguments are not split again. Of two values for one variable, the later must win.
  cmd.arg("sh").arg("first arg").cwd("/tmp").env("KYT_TEST_VAR", "one").env("KYT_TEST_VAR", "two");
  auto s = spawn(cmd);
  ASSERT_TRUE(s);
  auto out = read_all(**s->take_reader());
  std::string term = std::getenv("TERM") ? std::getenv("TERM") : "xterm-256color";
  EXPECT_EQ(out, "first arg|two|/tmp|" + term);
  s->wait();
}

TEST(Pty, SizeAndResize) {
  // The `read x` holds the script back until the newline below, so the second `stty size` runs
  // after the resize.
  auto s = spawn(shell("stty size; read x; stty size"), {30, 100});
  ASSERT_TRUE(s);
  auto reader = std::move(*s->take_reader());
  EXPECT_EQ(read_until(*reader, "\n"), "30 100\r\n");
  ASSERT_TRUE(s->resize(40, 132));
  ASSERT_TRUE(s->write("\n"));
  // Echo is still on, so the newline sent as input comes back first, as "\r\n".
  EXPECT_EQ(read_all(*reader), "\r\n40 132\r\n");
  EXPECT_EQ(s->wait()->code, 0u);
}

TEST(Pty, InputReachesTheProgram) {
  auto s = spawn(shell("stty -echo; read line; printf 'got:%s' \"$line\""));
  ASSERT_TRUE(s);
  auto reader = std::move(*s->take_reader());
  auto writer = s->writer_handle();
  ASSERT_TRUE(writer->write("abc"));
  ASSERT_TRUE(s->write(std::string_view("def\n")));
  // Searched for rather than compared whole: input that arrives before `stty -echo` takes effect
  // is echoed into the output.
  EXPECT_NE(read_all(*reader).find("got:abcdef"), std::string::npos);
  s->wait();
}

TEST(Pty, ReaderIsTakenOnce) {
  auto s = spawn(shell("exit 0"));
  ASSERT_TRUE(s);
  // The reader taken here is destroyed with this statement, yet a second take must still fail.
  ASSERT_TRUE(s->take_reader());
  auto again = s->take_reader();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SurfaceError::Kind::ReaderTaken);
  EXPECT_EQ(again.error().text(), "the surface reader was already taken");
  EXPECT_TRUE(s->wait());
}

TEST(Pty, KillIsNotHeldUpByAWaitAndEndsTheGroup) {
  // The background sleep shares the program's process group.
  auto s = spawn(shell("sleep 300 & echo $!; sleep 300"));
  ASSERT_TRUE(s);
  auto reader = std::move(*s->take_reader());
  std::string line = read_until(*reader, "\n");
  // The parse stops at the "\r"; with no output it gives 0, which the next check refuses.
  pid_t background = std::atoi(line.c_str());
  ASSERT_GT(background, 0);

  auto waiting = std::async(std::launch::async, [&] { return s->wait(); });
  EXPECT_TRUE(s->kill());
  auto exit = waiting.get();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 128u + SIGKILL);

  // The group's other member ends too (it may stay a zombie until reaped).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The group's other member may end a little after the shell, so its state is polled up to a
  // deadline.
  while (!process_gone(background) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_gone(background));

  EXPECT_TRUE(s->kill());  // after the exit: still success
}

TEST(Pty, WriteAfterExitFails) {
  auto s = spawn(shell("exit 0"));
  ASSERT_TRUE(s);
  // Reading to the end first ensures the terminal has already hung up when the late write is
  // tried.
  read_all(**s->take_reader());
  ASSERT_TRUE(s->wait());
  auto w = s->write("late\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), SurfaceError::Kind::Io);
  EXPECT_TRUE(w.error().text().starts_with("surface i/o failed: "));
}

// An input write waiting for a program that does not read ends when the
// program is killed.
TEST(Pty, BlockedInputWriteEndsWithTheProgram) {
  // Raw mode matters: in line mode Linux discards the excess of an overlong line instead of making
  // the writer wait. "ready" is printed after the switch.
  auto s = spawn(shell("stty raw -echo; echo ready; sleep 300"));
  ASSERT_TRUE(s);
  auto reader = std::move(*s->take_reader());
  read_until(*reader, "ready");
  auto writing = std::async(std::launch::async, [&] { return s->write(std::string(1 << 20, 'x')); });
  EXPECT_EQ(writing.wait_for(200ms), std::future_status::timeout);  // the input is full
  s->kill();
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), SurfaceError::Kind::Io);
  EXPECT_TRUE(s->wait());
}

TEST(Pty, SpawnFailuresNameTheCause) {
  char dir_template[] = "/tmp/kyt-pty-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  std::string dir = dir_template;
  std::string not_exec = dir + "/script";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is used. Mode 0644 has no execute bit, which gives "Permission denied".
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    PtyCommand cmd;
    std::string text;
  };
  const Case cases[] = {
      {PtyCommand(dir + "/missing"),
       "failed to spawn a child under the pty: cannot run " + dir + "/missing: No such file or directory"},
      {PtyCommand("kyt-no-such-program-anywhere"),
       "failed to spawn a child under the pty: cannot run kyt-no-such-program-anywhere: No such file "
       "or directory"},
      {PtyCommand(not_exec), "failed to spawn a child under the pty: cannot run " + not_exec +
                                 ": Permission denied"},
      {PtyCommand("/bin/sh").cwd(dir + "/nowhere"),
       "failed to spawn a child under the pty: cannot enter the working folder " + dir +
           "/nowhere: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = spawn_under_pty(c.cmd, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), SurfaceError::Kind::SpawnChild);
    EXPECT_EQ(s.error().text(), c.text);
  }
  // The file goes first because rmdir() removes only empty folders.
  std::remove(not_exec.c_str());
  ::rmdir(dir.c_str());
}

TEST(Pty, DroppingASurfaceEndsItsProgram) {
  pid_t pid;
  {
    auto s = spawn(PtyCommand("sleep").arg("300"));
    ASSERT_TRUE(s);
    pid = static_cast<pid_t>(*s->process_id());
  }
  // Checked once without polling, so the program must have ended by the time the surface's
  // destructor returns.
  EXPECT_TRUE(process_gone(pid));  // ended and reaped: no zombie left
}

TEST(Pty, ErrorTexts) {
  EXPECT_EQ(SurfaceError::open_pty("no ptys").text(), "failed to open a pty: no ptys");
  EXPECT_EQ(SurfaceError::io_other("bad size").text(), "surface i/o failed: bad size");
  EXPECT_EQ(SurfaceError::io(std::make_error_code(std::errc::io_error)).text(),
            "surface i/o failed: Input/output error");
}

}  // namespace
}  // namespace kyt::term
