#include "kyt/self_update/stuck_process.h"

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/lock_holders.h"
#include "kyt-platform/process_facts.h"

namespace kyt::cli {

std::string process_state_text(std::uint32_t pid, char state) {
  switch (state) {
    case 'T':
      return fmt::format("is stopped (state T): it does nothing until it is continued (`kill -CONT {}`)", pid);
    case 't':
      return "is held by a tracer (state t): it does nothing until the tracer lets it go on";
    case 'D':
      return "waits in the kernel (state D)";
    case 'R':
      return "runs (state R)";
    case 'S':
      return "sleeps (state S)";
    case 'Z':
      return "has ended (state Z)";
    default:
      return fmt::format("is in state {}", proto::terminal_safe_line(std::string(1, state)));
  }
}

std::string lock_holders_text(const std::filesystem::path& locked) {
  std::string holders;
  for (const auto pid : platform::flock_holders(locked)) {
    if (!holders.empty()) holders += "; ";
    holders += fmt::format("pid {}", pid);
    if (auto command = platform::process_command_line(pid)) {
      if (command->size() > 200) *command = command->substr(0, 200) + "\u2026";
      holders += " (" + proto::terminal_safe_line(proto::utf8_lossy(*command)) + ")";
    }
    if (const auto state = platform::process_state(pid)) holders += " " + process_state_text(pid, *state);
  }
  if (holders.empty()) return "which process holds it is not known (/proc/locks names none)";
  return holders;
}

}  // namespace kyt::cli
