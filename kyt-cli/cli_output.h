#pragma once
// Printing for command handlers, and the fatal error that ends the process.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kyt::cli {

// An unrecoverable internal failure. The entry point reports it on standard
// error and ends the process with exit code 101, except a failed print whose
// `os_error` is EPIPE (the reader went away), which ends it quietly with 0.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message, int os_error = 0)
      : std::runtime_error(message), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// Writes `text` to standard output. A reader that went away ends the process
// quietly with exit code 0; any other failure throws FatalError "failed
// printing to stdout: {}".
void print_out(std::string_view text);

// Writes `text` to standard error; failures throw FatalError "failed printing
// to stderr: {}" (EPIPE included, which the entry point turns into exit 0).
void print_err(std::string_view text);

// Writes `line` and a line feed to standard error (as print_err); returns 1,
// the exit code of a command that ends with one failure line.
int print_failure(std::string_view line);

}  // namespace kyt::cli
