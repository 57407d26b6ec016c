#include "kyt/entry.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/data_home.h"
#include "kyt-shell/shell_host.h"
#include "kyt/cli_output.h"
#include "kyt/dispatch.h"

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
  (void)platform::write_stderr("kyt: fatal error: " + message + "\n");
  return kFatalExitCode;
}

[[noreturn]] void on_terminate() { ::_exit(report_fatal(std::current_exception())); }

}  // namespace

void install_panic_hook() {
  platform::ignore_sigpipe();
  std::set_terminate(on_terminate);
}

int program_main(int argc, char** argv) {
  install_panic_hook();
  shell::install_shell_host();
  // A relative data home is fixed once here: the daemon and other processes
  // started later may run in another folder.
  if (auto fixed = platform::absolutize_kyt_home(); !fixed) {
    (void)platform::write_stderr("kyt: " + fixed.error().message() + "\n");
    return 1;
  }
  int code;
  try {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    code = run_cli(args);
  } catch (...) {
    code = report_fatal(std::current_exception());
  }
  std::fflush(stdout);
  return code;
}

}  // namespace kyt::cli
