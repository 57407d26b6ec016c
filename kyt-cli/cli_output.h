#pragma once
// Printing for command handlers, and the fatal error that ends the process.
//
// Two kinds of output leave a command. Text for a person (outcome lines,
// listings, echoes, notices) goes through `print_out` and `print_err`: it
// often carries text kyt did not write (descriptions, ids typed on the
// command line, other nodes' rows, a hosted program's log), so these
// writers remove every control character and bidirectional control from it
// and keep only the styling kyt added itself through `sgr`. Data that a
// program reads (JSON documents, message bodies, relayed bytes) goes through
// `print_data` unchanged.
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

// kyt's own styling of text for a person: the select-graphic-rendition
// sequence "\x1b[<params>m" (`params` digits and ';'), marked with a key
// random to this process so that `for_person` keeps it. Outside text cannot
// carry such a mark: it does not know the key.
std::string sgr(std::string_view params);

// `text` as it may reach a person's terminal: the marks of `sgr` become
// their sequences; every other control character (line feed and tab kept),
// C1 control and bidirectional control is removed.
std::string for_person(std::string_view text);

// Writes `for_person(text)` to standard output. A reader that went away ends
// the process quietly with exit code 0; any other failure throws FatalError
// "failed printing to stdout: {}".
void print_out(std::string_view text);

// Writes `for_person(text)` to standard error; failures throw FatalError
// "failed printing to stderr: {}" (EPIPE included, which the entry point
// turns into exit 0).
void print_err(std::string_view text);

// Writes `line` and a line feed to standard error (as print_err); returns 1,
// the exit code of a command that ends with one failure line.
int print_failure(std::string_view line);

// Writes `bytes` to standard output unchanged, failing as print_out: for
// what programs read (JSON documents, message bodies, relayed output).
void print_data(std::string_view bytes);

}  // namespace kyt::cli
