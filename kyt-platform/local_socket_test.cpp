#include "kyt-platform/local_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kyt-platform/listener_renewal.h"
#include "test-support/temp_dir.h"

namespace kyt::platform {
namespace {

using testing::TempDir;

// Leaves a socket file behind with nobody listening on it, as a crashed
// listener would.
void leave_stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(LocalSocket, ClientAndServerExchangeBytesBothWays) {
  TempDir dir;
  auto listener = listen_local_socket_in(dir.path(), "kyt-daemon-broker-0123456789abcdef.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(listener->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::thread server([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    auto who = conn->peer();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->uid, ::geteuid());
    EXPECT_EQ(who->pid, ::getpid());
    char buf[5];
    auto got = conn->read_full(buf, sizeof buf);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, 5u);
    ASSERT_TRUE(conn->write_all("echo:", std::string_view(buf, 5)));
  });
  auto client = connect_local_socket_in(dir.path(), "kyt-daemon-broker-0123456789abcdef.sock");
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->write_all("hel", "lo"));
  char reply[10];
  auto got = client->read_full(reply, sizeof reply);
  server.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reply, *got), "echo:hello");
  // The server dropped its end: the next read is the end of the stream.
  EXPECT_EQ(client->read_some(reply, 1).value_or(99), 0u);
}

// With every descriptor in use, accept fails with EMFILE; the retrying
// accept waits until one is free instead of giving up, unless told to stop.
TEST(LocalSocket, AcceptOutlastsRunningOutOfDescriptors) {
  TempDir dir;
  auto listener = listen_local_socket_in(dir.path(), "s.sock");
  ASSERT_TRUE(listener);
  auto first = connect_local_socket_in(dir.path(), "s.sock");
  auto second = connect_local_socket_in(dir.path(), "s.sock");
  ASSERT_TRUE(first && second);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());

  auto given_up = listener->accept_retrying([] { return false; });
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().os_error, EMFILE);
  EXPECT_TRUE(accept_error_passes(given_up.error()));

  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(filler.back());
  });
  auto conn = listener->accept_retrying();
  freer.join();
  filler.pop_back();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(conn) << conn.error().message();
}

TEST(LocalSocket, FirstListenerIsExclusiveUntilItGoes) {
  TempDir dir;
  auto first = listen_local_socket_in(dir.path(), "s.sock");
  ASSERT_TRUE(first);
  auto second = listen_local_socket_in(dir.path(), "s.sock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, PlatformErrc::PermissionDenied);
  // The first listener still serves.
  EXPECT_TRUE(connect_local_socket_in(dir.path(), "s.sock"));

  first = std::unexpected(PlatformError{});  // the first listener goes
  EXPECT_TRUE(listen_local_socket_in(dir.path(), "s.sock"));
}

TEST(LocalSocket, NameNobodyServesIsNotFoundAtOnce) {
  TempDir dir;
  auto missing = connect_local_socket_in(dir.path(), "nobody.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, PlatformErrc::NotFound);
  EXPECT_EQ(missing.error().os_error, 2);

  leave_stale_socket(dir / "stale.sock");
  auto stale = connect_local_socket_in(dir.path(), "stale.sock");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, PlatformErrc::NotFound);
  EXPECT_EQ(stale.error().os_error, 2);

  // A new listener replaces the stale file and serves the name.
  auto listener = listen_local_socket_in(dir.path(), "stale.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(connect_local_socket_in(dir.path(), "stale.sock"));
}

TEST(LocalSocket, ListenerGoneMeansNotFoundAndNameIsFree) {
  TempDir dir;
  {
    auto listener = listen_local_socket_in(dir.path(), "s.sock");
    ASSERT_TRUE(listener);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "s.sock.lock"));
  auto gone = connect_local_socket_in(dir.path(), "s.sock");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, PlatformErrc::NotFound);
  EXPECT_TRUE(listen_local_socket_in(dir.path(), "s.sock"));
}

// A process about to end takes its sockets' files away without closing the
// listeners; a listener closed after that leaves the name's new socket
// alone.
TEST(LocalSocket, OwnSocketFilesGoBeforeTheListeners) {
  TempDir dir;
  auto a = listen_local_socket_in(dir.path(), "a.sock");
  auto b = listen_local_socket_in(dir.path(), "b.sock");
  ASSERT_TRUE(a && b);
  EXPECT_GE(remove_own_socket_files(), 2u);
  for (const char* name : {"a.sock", "a.sock.lock", "b.sock", "b.sock.lock"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_FALSE(connect_local_socket_in(dir.path(), "a.sock"));
  auto again = listen_local_socket_in(dir.path(), "a.sock");
  ASSERT_TRUE(again) << again.error().message();
  a = std::unexpected(PlatformError{});
  EXPECT_TRUE(connect_local_socket_in(dir.path(), "a.sock"));
}

TEST(LocalSocket, UnusableNamesAreInvalidInput) {
  TempDir dir;
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    auto l = listen_local_socket_in(dir.path(), name);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, PlatformErrc::InvalidInput);
    auto c = connect_local_socket_in(dir.path(), name);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, PlatformErrc::InvalidInput);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(LocalSocket, ReadDeadlineEndsAWaitForSilentPeer) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  a.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  char c;
  auto got = a.read_some(&c, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, PlatformErrc::TimedOut);
  // With the deadline lifted, data that arrives is read as usual.
  a.set_read_deadline(std::nullopt);
  ASSERT_TRUE(b.write_all("x"));
  EXPECT_EQ(a.read_some(&c, 1).value_or(0), 1u);
}

TEST(LocalSocket, LargeGatheredWriteArrivesWhole) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  const std::string head(3, 'h');
  std::string body(3 * 1024 * 1024, 'b');
  body.back() = 'z';
  std::string received(head.size() + body.size(), '\0');
  std::thread reader([&] {
    auto got = b.read_full(received.data(), received.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, received.size());
  });
  ASSERT_TRUE(a.write_all(head, body));
  reader.join();
  EXPECT_EQ(received, head + body);
}

TEST(LocalSocket, SendRoomFollowsWhatThePeerHasNotRead) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  EXPECT_TRUE(a.has_send_room(4096));
  // Filled without blocking: a writer that waits for room has none now.
  const int flags = ::fcntl(a.fd(), F_GETFL);
  ASSERT_EQ(::fcntl(a.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  const std::string piece(4096, 'p');
  while (::send(a.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
  }
  ASSERT_EQ(::fcntl(a.fd(), F_SETFL, flags), 0);
  EXPECT_FALSE(a.has_send_room(4096));
  // The peer reads it all: the room is back.
  std::string sink(1 << 16, '\0');
  while (!a.has_send_room(4096)) ASSERT_GT(::recv(b.fd(), sink.data(), sink.size(), MSG_DONTWAIT), 0);
  EXPECT_TRUE(a.has_send_room(4096));
}

TEST(LocalSocket, ShutdownWakesABlockedReader) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair);
  auto reader_side = pair->first.try_clone();
  ASSERT_TRUE(reader_side);
  std::thread reader([&] {
    char c;
    EXPECT_EQ(reader_side->read_some(&c, 1).value_or(99), 0u);
  });
  pair->first.shutdown();
  reader.join();
}

// A thread waiting to read sleeps through what another thread writes on
// the same socket and the peer takes in: only input wakes it.
TEST(LocalSocket, AWaitingReaderIsNotWokenByTheOtherDirection) {
  auto pair = local_stream_pair();
  ASSERT_TRUE(pair);
  auto& [near, far] = *pair;
  auto writer_side = near.try_clone();
  ASSERT_TRUE(writer_side);
  long sleeps = -1;
  std::thread reader([&] {
    rusage before{}, after{};
    ::getrusage(RUSAGE_THREAD, &before);
    char c = 0;
    EXPECT_EQ(near.read_some(&c, 1).value_or(0), 1u);
    ::getrusage(RUSAGE_THREAD, &after);
    sleeps = after.ru_nvcsw - before.ru_nvcsw;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits by now
  // 8 MiB the other way, in 64 KiB pieces the peer takes in as they come.
  std::thread sink([&] {
    std::string buf(1 << 16, '\0');
    for (std::size_t got = 0; got < (8u << 20);) {
      auto n = far.read_some(buf.data(), buf.size());
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
  });
  const std::string piece(1 << 16, 'w');
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(writer_side->write_all(piece));
  sink.join();
  ASSERT_TRUE(far.write_all("x"));
  reader.join();
  // Asleep once for the input (a few more at most, for a busy machine's
  // own reasons); woken for every piece taken in, it would be far more.
  EXPECT_LT(sleeps, 16);
}

TEST(LocalSocket, PeerUidRule) {
  EXPECT_TRUE(peer_uid_allowed(1000, 1000));
  EXPECT_TRUE(peer_uid_allowed(0, 1000));
  EXPECT_FALSE(peer_uid_allowed(1001, 1000));
  EXPECT_FALSE(peer_uid_allowed(1000, 0));
}

// A client of another user is closed without a word, and the listener goes
// on to serve the next client.
TEST(LocalSocket, OtherUsersAreClosedSilently) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  auto listener = listen_local_socket_in(dir.path(), "s.sock");
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(listener->path().c_str(), 0666), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user: connects, then reports what its first read saw.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto c = connect_local_socket_in(dir.path(), "s.sock");
    // (A root server passes the client's own check.)
    if (!c) ::_exit(11);
    char b = 0;
    (void)!::write(ready[1], "c", 1);
    auto got = c->read_some(&b, 1);
    ::_exit(got && *got == 0 ? 0 : 12);
  }
  ::close(ready[1]);
  char signal_byte;
  ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);
  ::close(ready[0]);

  std::thread own_client([&] {
    auto c = connect_local_socket_in(dir.path(), "s.sock");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_all("mine"));
  });
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  char buf[4];
  auto got = accepted->read_full(buf, 4);
  own_client.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "mine");

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was not closed silently";
}

// A client does not talk to a server of another user either.
TEST(LocalSocket, ServersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const auto shared = dir / "shared";
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto l = listen_local_socket_in(shared, "s.sock");
    if (!l || ::chmod(l->path().c_str(), 0666) != 0) ::_exit(11);
    (void)!::write(ready[1], "l", 1);
    // Root clients pass the server's check, so the accept returns.
    auto c = l->accept();
    ::_exit(c ? 0 : 12);
  }
  ::close(ready[1]);
  char signal_byte;
  ASSERT_EQ(::read(ready[0], &signal_byte, 1), 1);
  ::close(ready[0]);

  auto refused = connect_local_socket_in(shared, "s.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, PlatformErrc::PermissionDenied);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kyt::platform
