#include "kyt-platform/build_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace kyt::platform {
namespace {

// The mark a build that takes the lock carries, found by a search of its
// bytes. hold_own_build_lock uses the array, so every build keeps it.
constexpr char kBuildLockMark[] = "kyt-build-holds-a-shared-flock-on-its-own-file:1";

// Tries a few times over about 50 ms: an exclusive lock that another
// process's test holds lasts microseconds, but one held on purpose must
// not stop every kyt from starting.
constexpr int kBuildLockTries = 10;
constexpr auto kBuildLockRetryPause = std::chrono::milliseconds(5);

std::atomic<bool> own_build_lock_taken{false};

}  // namespace

void hold_own_build_lock() {
  if (own_build_lock_taken.exchange(true)) return;
  // The mark is read here so that no build leaves it out.
  asm volatile("" : : "r"(kBuildLockMark) : "memory");
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (int attempt = 0; attempt < kBuildLockTries; ++attempt) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return;  // held, with fd, until the process ends
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(kBuildLockRetryPause);
  }
  ::close(fd);
}

BuildLockState build_lock_state(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return BuildLockState::Unknown;
  struct stat st {};
  BuildLockState state = BuildLockState::Unknown;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      state = BuildLockState::Free;
      ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
      state = BuildLockState::Held;
    }
  }
  ::close(fd);
  return state;
}

bool build_takes_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool found = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (bytes != MAP_FAILED) {
      const std::string_view mark(kBuildLockMark);
      found = ::memmem(bytes, size, mark.data(), mark.size()) != nullptr;
      ::munmap(bytes, size);
    }
  }
  ::close(fd);
  return found;
}

}  // namespace kyt::platform
