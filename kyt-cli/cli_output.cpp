#include "kyt-cli/cli_output.h"

#include <cerrno>
#include <cstring>

#include "kyt-platform/broken_pipe.h"

namespace kyt::cli {

void print_out(std::string_view text) {
  if (!platform::write_stdout(text)) {
    int err = errno;
    throw FatalError(std::string("failed printing to stdout: ") + std::strerror(err), err);
  }
}

void print_err(std::string_view text) {
  if (!platform::write_stderr(text)) {
    int err = errno;
    throw FatalError(std::string("failed printing to stderr: ") + std::strerror(err), err);
  }
}

int print_failure(std::string_view line) {
  print_err(std::string(line) + "\n");
  return 1;
}

}  // namespace kyt::cli
