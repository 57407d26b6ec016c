#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kyt-blackbox/release_origin_test_support.h"
#include "kyt-platform/tcp_client.h"
#include "test-support/eventually.h"

namespace kyt::cli::test {
namespace {

bool answers_on(const std::string& port) {
  return platform::connect_tcp("127.0.0.1:" + port, std::chrono::seconds(5)).has_value();
}

// A test program that runs past its bound aborts without destructors. The
// origin it started must end anyway, and must not hold the program's
// standard error open: the test run waits for that pipe to close.
TEST(ReleaseOrigin, EndsWithTheProgramThatStartedItAndHoldsNoneOfItsOutput) {
  int err[2];
  int info[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(info, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::dup2(err[1], 2);
    TestReleaseOrigin origin;
    const std::string said = origin.port() + "\n" + origin.root().parent_path().string() + "\n";
    (void)!::write(info[1], said.data(), said.size());
    ::_exit(0);  // as an abort would: no destructor runs
  }
  ::close(err[1]);
  ::close(info[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  std::string said(4096, '\0');
  said.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(info[0], said.data(), said.size()))));
  ::close(info[0]);
  const auto newline = said.find('\n');
  ASSERT_NE(newline, std::string::npos) << said;
  const std::string port = said.substr(0, newline);
  const std::string dir = said.substr(newline + 1, said.size() - newline - 2);
  ASSERT_FALSE(port.empty()) << "the origin did not come up";

  pollfd ended{err[0], POLLIN, 0};
  char byte = 0;
  const bool closed = ::poll(&ended, 1, 30'000) == 1 && ::read(err[0], &byte, 1) == 0;
  ::close(err[0]);
  EXPECT_TRUE(closed) << "the origin holds the program's standard error";
  EXPECT_TRUE(kyt::testing::eventually([&] { return !answers_on(port); }, std::chrono::seconds(30)))
      << "the origin outlived the program that started it";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace kyt::cli::test
