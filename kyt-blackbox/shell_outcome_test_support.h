#pragma once
// For black-box tests of commands to a shell fed through its standard input.
#include <string>

#include <fmt/format.h>

namespace kyt::testing {

// Whether `err` is the outcome of a `shell cmd` whose row reached the
// program's standard input: typed by the command itself, or (none typed by
// it) by the daemon, whose own delivery of pending rows (when the shell
// comes up, or after an earlier command) can take the row a moment first.
inline bool stdin_sent(const std::string& shell, const std::string& op, const std::string& err) {
  return err == fmt::format("SHELL_SENT:{} op={} (1 frame(s) via stdin)\n", shell, op) ||
         err == fmt::format("SHELL_SENT:{} op={} (its frame already typed via stdin)\n", shell, op);
}

}  // namespace kyt::testing
