// The program entry shared by every role of the executable (command line,
// daemon, brain): standard descriptors, panic hook, data home, then the
// command line.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kyt-cli/cli_output.h"
#include "kyt-identity/joined_label.h"
#include "kyt-ipc/frame_allocator.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/build_lock.h"
#include "kyt-platform/console_mode.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/de_elevation.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/program_reaper.h"
#include "kyt-platform/standard_fds.h"
#include "kyt-shell/shell_host.h"
#include "kyt/dispatch.h"

// GnuTLS is linked statically; its load-time set-up would run in every
// command, although most never use TLS. This tells it to skip that set-up:
// the network and pairing code initialise it on first use
// (net::tls_library_ready).
extern "C" int _gnutls_global_init_skip() { return 1; }

namespace kyt::cli {

namespace {

constexpr int kFatalExitCode = 101;

// Reports an unrecoverable error and returns the exit code it ends with: 0,
// silently, when a print failed because the reader went away.
int report_fatal(std::exception_ptr error) {
  std::string message;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FatalError& e) {
    if (e.os_error() == EPIPE) return 0;
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // Nothing more can be done if standard error is gone as well.
  (void)platform::write_stderr(for_person("kyt: fatal error: " + message + "\n"));
  return kFatalExitCode;
}

// A full-screen program's terminal is put back first (raw mode off, normal
// screen, cursor shown), so the report lands on a usable console.
[[noreturn]] void on_terminate() {
  platform::restore_console_from_signal();
  ::_exit(report_fatal(std::current_exception()));
}

// Makes a closed standard output end the process quietly (SIGPIPE ignored,
// EPIPE on a print exits 0) and turns an exception that escapes a thread into
// a report on standard error and exit code 101.
void install_panic_hook() {
  platform::ignore_sigpipe();
  std::set_terminate(on_terminate);
}

// Runs the command line of the process and returns its exit code: the
// command's, or 101 when an unrecoverable error reaches the entry, or 0 when
// a print failed because the reader went away.
int program_main(int argc, char** argv) {
  // First: an api bind tells by it whether another bind overlapped it.
  (void)platform::program_began_unix_ns();
  (void)platform::program_began_boot_ns();
  // Before anything is opened: a descriptor opened while 0, 1 or 2 is closed
  // would take that number, and a socket on 0 would be read as the input.
  if (auto opened = platform::ensure_standard_fds(); !opened) {
    (void)platform::write_stderr(for_person("kyt: " + opened.error() + "\n"));
    return 1;
  }
  // Before anything can swap the executable: re-launches run the path it
  // was started from.
  (void)platform::started_image_path();
  // While this process lives, the build it runs is in use: no update
  // removes it from the install folder under it.
  platform::hold_own_build_lock();
  install_panic_hook();
  daemon::keep_large_frames_on_heap();
  shell::install_shell_host();
  // A relative data home is fixed once here: the daemon and other processes
  // started later may run in another folder.
  if (auto fixed = platform::absolutize_kyt_home(); !fixed) {
    (void)platform::write_stderr(for_person("kyt: " + fixed.error().message() + "\n"));
    return 1;
  }
  // The node's label is the one it joined with, for every command of this
  // data home and what it starts.
  store::keep_joined_label();
  int code;
  try {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    code = run_cli(args);
  } catch (...) {
    code = report_fatal(std::current_exception());
  }
  std::fflush(stdout);
  // A thread still running (a connect the command no longer waits for, a
  // read of standard input that has not returned) may use static objects
  // that a normal exit would destroy under it: the process ends here then.
  if (platform::detached_threads_running() != 0) {
    std::fflush(nullptr);
    ::_exit(code);
  }
  return code;
}

}  // namespace

}  // namespace kyt::cli


int main(int argc, char** argv) {
  // Who the command runs as is decided here, once, and done: a command run
  // through sudo is the user's who ran it from here on, and what it starts
  // inherits the answer. Nothing is opened, run or started before it.
  if (auto refused = kyt::platform::settle_elevation()) {
    (void)kyt::platform::write_stderr(kyt::cli::for_person(*refused + "\n"));
    return 1;
  }
  // A hosted program's reaper runs before anything of the command line is
  // set up: it neither changes the environment the program inherits nor
  // opens anything.
  kyt::platform::serve_reaper_mode(argc, argv);
  return kyt::cli::program_main(argc, argv);
}
