#include "kyt-platform/broken_pipe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kyt::platform {
namespace {

struct ChildResult {
  int status = 0;
  std::string err;  // what the child wrote to its standard error
};

// Runs `body` in a child whose standard output is a pipe with no reader and
// whose standard error is captured. The child ends with 42 when `body`
// returns.
ChildResult run_with_closed_stdout(const std::function<void()>& body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  ::close(out[0]);  // nobody will ever read standard output
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    body();
    ::_exit(42);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  char buf[256];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(BrokenPipe, ClosedStdoutEndsQuietlyWithZero) {
  auto r = run_with_closed_stdout([] {
    ignore_sigpipe();
    write_stdout("first line\n");
    write_stderr("still running\n");  // must never be reached
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.err, "");
}

TEST(BrokenPipe, LargeWriteToClosedStdoutEndsWithZero) {
  auto r = run_with_closed_stdout([] {
    ignore_sigpipe();
    write_stdout(std::string(1 << 20, 'x'));
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST(BrokenPipe, ClosedStderrIsReportedNotFatal) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // Close the read end before forking, so no process holds it when the
  // child writes.
  ::close(err[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[1]);
    ignore_sigpipe();
    bool ok = write_stderr("nobody reads this\n");
    ::_exit(ok ? 1 : 42);
  }
  ::close(err[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(BrokenPipe, OpenStdoutWritesEverything) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], 1);
    ::close(out[1]);
    ignore_sigpipe();
    bool ok = write_stdout(std::string(200000, 'y'));
    ::_exit(ok ? 42 : 1);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, std::string(200000, 'y'));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
}  // namespace kyt::platform
