#pragma once
// A temporary data home for benchmarks that run a broker in-process: a fresh
// folder under /tmp holding `home` (KYT_HOME) and `run` (the runtime folder,
// private to this user), with both variables set for this process.
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

namespace kyt::bench {

// The steps registered by at_exit, run once, the last registered first;
// nothing when another call holds them.
inline std::mutex exit_steps_mutex;
inline std::vector<std::function<void()>> exit_steps;
inline void run_exit_steps() {
  std::vector<std::function<void()>> steps;
  {
    std::unique_lock lock(exit_steps_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    steps.swap(exit_steps);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

// Runs `step` when the benchmark program exits, normally (after a failed
// benchmark too) or by a failed check's std::abort, the last registered
// first: the worlds benchmarks build once and keep for the whole run are
// taken down there.
inline void at_exit(std::function<void()> step) {
  static const bool installed = [] {
    std::atexit(run_exit_steps);
    // The benchmarks' checks abort on their own thread, outside any
    // allocation, so the steps can run before the abort goes on.
    std::signal(SIGABRT, [](int) {
      run_exit_steps();
      std::signal(SIGABRT, SIG_DFL);
      std::raise(SIGABRT);
    });
    return true;
  }();
  (void)installed;
  std::lock_guard lock(exit_steps_mutex);
  exit_steps.push_back(std::move(step));
}

// Removes `root` and everything in it at exit.
inline void remove_at_exit(std::filesystem::path root) {
  at_exit([root = std::move(root)] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
}

inline std::filesystem::path make_bench_data_home() {
  char tmpl[] = "/tmp/kyt-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  remove_at_exit(root);
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  ::setenv("KYT_HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  return root;
}

}  // namespace kyt::bench
