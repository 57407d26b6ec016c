#pragma once
// Steps that take down what a benchmark built (temporary folders, daemons,
// tmux servers, child programs), run once when the program ends: at a normal
// exit, at a failed check's std::abort, and when it is interrupted by SIGINT,
// SIGTERM or SIGHUP.
//
// Interruption: the signals are caught by a SignalPipe (its handler only
// writes the signal's number to a pipe); a watcher thread reads it, runs the
// steps in ordinary context, then ends the program as the signal would have
// (default action, re-raised: a shell shows 128 + the signal). The signal
// mask is left alone, so every child program starts with signals as its
// parent had them, and caught signals go back to their defaults at exec.
// While the watcher works, any other thread that reaches these steps (exit,
// abort, a scoped step going, a new registration, a fault, a broken pipe)
// waits for the end instead, so nothing the steps are taking down is used
// or freed under them.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kyt-platform/signal_pipe.h"

namespace kyt::bench {

namespace exit_detail {

// Registered steps by number; a higher number was registered later.
inline std::mutex steps_mutex;
inline std::map<std::uint64_t, std::function<void()>> steps;
inline std::uint64_t next_id = 1;
// Held while steps run (by a full run or a scoped step); recursive, so a
// step may end a scoped step of its own.
inline std::recursive_mutex run_mutex;
inline thread_local int run_depth = 0;
// Set once a signal arrived: the watcher owns the ending from then on.
inline std::atomic<bool> interrupted{false};

// A thread other than the one running the steps waits here, once the
// program is being ended by a signal, for that end.
inline void wait_if_interrupted() {
  if (!interrupted.load() || run_depth > 0) return;
  for (;;) ::pause();
}

struct RunScope {
  std::lock_guard<std::recursive_mutex> lock{run_mutex};
  RunScope() { ++run_depth; }
  ~RunScope() { --run_depth; }
};

// Runs every registered step, the last registered first. The caller holds a
// RunScope.
inline void run_all() {
  std::map<std::uint64_t, std::function<void()>> taken;
  {
    std::lock_guard lock(steps_mutex);
    taken.swap(steps);
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) it->second();
}

inline std::optional<std::function<void()>> take(std::uint64_t id) {
  std::lock_guard lock(steps_mutex);
  auto it = steps.find(id);
  if (it == steps.end()) return std::nullopt;
  auto step = std::move(it->second);
  steps.erase(it);
  return step;
}

// The watcher: waits for SIGINT, SIGTERM or SIGHUP, runs the steps, ends
// the program with that signal.
inline void watch(platform::SignalPipe* signals) {
  int sig = 0;
  while (sig == 0) {
    pollfd p{signals->fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (const auto seen = signals->drain(); !seen.empty()) sig = seen.front();
  }
  interrupted.store(true);
  {
    RunScope scope;
    run_all();
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Runs the steps at exit and at std::abort, and at SIGINT, SIGTERM and
// SIGHUP through the watcher; once per program.
inline void install() {
  static const bool installed = [] {
    std::atexit([] {
      wait_if_interrupted();
      RunScope scope;
      run_all();
    });
    // The benchmarks' checks abort on their own thread, outside any
    // allocation, so the steps can run before the abort goes on.
    std::signal(SIGABRT, [](int) {
      wait_if_interrupted();
      {
        RunScope scope;
        run_all();
      }
      std::signal(SIGABRT, SIG_DFL);
      std::raise(SIGABRT);
    });
    // A thread that faults on what the interrupted steps are taking down
    // (a stopped daemon, a removed folder) waits for the end too; any other
    // fault ends the program as before.
    for (int sig : {SIGSEGV, SIGBUS}) {
      struct sigaction fault {};
      fault.sa_handler = [](int sig) {
        wait_if_interrupted();
        ::signal(sig, SIG_DFL);  // the faulting instruction runs again, unhandled
      };
      sigemptyset(&fault.sa_mask);
      ::sigaction(sig, &fault, nullptr);
    }
    // So does a thread whose write meets a daemon the steps stopped
    // (SIGPIPE), where SIGPIPE still has its default action; any other
    // SIGPIPE ends the program as before.
    struct sigaction pipe_action {};
    if (::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL) {
      pipe_action.sa_handler = [](int) {
        wait_if_interrupted();
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);  // delivered, unhandled, once this handler returns
      };
      sigemptyset(&pipe_action.sa_mask);
      pipe_action.sa_flags = 0;
      ::sigaction(SIGPIPE, &pipe_action, nullptr);
    }
    // Kept for the whole program: its handlers stay.
    auto signals = platform::SignalPipe::open({SIGINT, SIGTERM, SIGHUP});
    if (!signals) return false;
    std::thread(watch, new platform::SignalPipe(std::move(*signals))).detach();
    return true;
  }();
  (void)installed;
}

inline std::uint64_t add(std::function<void()> step) {
  install();
  wait_if_interrupted();
  std::lock_guard lock(steps_mutex);
  steps.emplace(next_id, std::move(step));
  return next_id++;
}

// Removes `root` and everything in it. While an interruption ends the
// program a benchmark thread may still write into it and make it again:
// then it is removed until it stays away for a moment.
inline void remove_folder(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  for (int i = 0; i < 20 && interrupted.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(root, ec)) break;
    std::filesystem::remove_all(root, ec);
  }
}

}  // namespace exit_detail

// Runs `step` when the benchmark program ends (see above), the last
// registered first: the worlds benchmarks build once and keep for the whole
// run are taken down there.
inline void at_exit(std::function<void()> step) { (void)exit_detail::add(std::move(step)); }

// Removes `root` and everything in it when the program ends.
inline void remove_at_exit(std::filesystem::path root) {
  at_exit([root = std::move(root)] { exit_detail::remove_folder(root); });
}

// A step run once: when this object goes, or when the program ends first
// (with the steps of at_exit, in the order of registration). For what a
// benchmark builds and takes down itself, which an interruption must take
// down too.
class ExitStep {
 public:
  ExitStep() = default;
  explicit ExitStep(std::function<void()> step) : id_(exit_detail::add(std::move(step))) {}
  ExitStep(ExitStep&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  ExitStep& operator=(ExitStep&& other) noexcept {
    if (this != &other) {
      run();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~ExitStep() { run(); }

  // Runs the step now unless the program's end already took it.
  void run() {
    if (id_ == 0) return;
    exit_detail::wait_if_interrupted();
    exit_detail::RunScope scope;
    if (auto step = exit_detail::take(std::exchange(id_, 0))) (*step)();
  }

 private:
  std::uint64_t id_ = 0;
};

// Keeps a world's commands apart from its teardown, so a teardown run by an
// interruption never races a command that would start a daemon or a server
// after it was stopped: commands pass one at a time or together, the
// teardown closes the gate first (waiting for commands under way) and no
// command passes after.
class CommandGate {
 public:
  // Runs `command` and returns true; false, without running it, once closed.
  template <class F>
  bool pass(F&& command) {
    std::shared_lock lock(mutex_);
    if (closed_) return false;
    std::forward<F>(command)();
    return true;
  }
  // Waits for the commands under way; later passes fail.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
  }

 private:
  std::shared_mutex mutex_;
  bool closed_ = false;
};

// Removes `root` and everything in it when the returned step goes, or when
// the program ends first.
[[nodiscard]] inline ExitStep scoped_removal(std::filesystem::path root) {
  return ExitStep([root = std::move(root)] { exit_detail::remove_folder(root); });
}

}  // namespace kyt::bench
