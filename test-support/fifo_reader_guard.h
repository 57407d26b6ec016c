#pragma once
// Checking that code handed a FIFO does not wait for a writer: the call runs
// while a watcher stands by, and a call still blocked on the FIFO after the
// bound is released (the watcher opens the FIFO for writing and closes it,
// so the reader sees end of file) and counted as having waited.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kyt::testing {

// Runs `call` on this thread; whether it returned without the watcher having
// to open `fifo` for writing within `limit` (generous: it only bounds a
// broken test).
template <class F>
bool returns_without_fifo_writer(const std::filesystem::path& fifo, F&& call,
                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool released = false;
  std::thread watcher([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, limit, [&] { return done; })) return;
    // No reader yet gives ENXIO: try again until the call opens it or ends.
    while (!done) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        released = true;
        return;
      }
      changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
    }
  });
  call();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watcher.join();
  return !released;
}

}  // namespace kyt::testing
