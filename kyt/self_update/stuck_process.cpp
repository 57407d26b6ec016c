/*
 * Describes, for a blocked apply, the processes that hold a lock. lock_holders_text lists all
 * holders with their command and state, while lock_holder_subject names only the first and sorts
 * it by the kyt command it runs. Both ask for the holders first and for each process's facts
 * afterwards, so a process may end in between; what cannot be read is then left out of the text.
 */
#include "kyt/self_update/stuck_process.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/lock_holders.h"
#include "kyt-platform/process_facts.h"

namespace kyt::cli {

// Returns a predicate without a subject, meant to follow "pid <n>".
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
      // The limit is 200 bytes and can split a multi-byte character, so the cut has to come before
      // utf8_lossy, which deals with the broken sequence.
      if (command->size() > 200) *command = command->substr(0, 200) + "\u2026";
      holders += " (" + proto::terminal_safe_line(proto::utf8_lossy(*command)) + ")";
    }
    if (const auto state = platform::process_state(pid)) holders += " " + process_state_text(pid, *state);
  }
  // Each holder adds at least its pid, so an empty text means that no holder was found.
  if (holders.empty()) return "which process holds it is not known (/proc/locks names none)";
  return holders;
}

namespace {

// Whether the command line `command` runs kyt's `words` (" update apply",
// " daemon run"...) after the program's name.
bool runs_command(const std::string& command, std::string_view words) {
  const auto at = command.find(words);
  // The words must end the line or be followed by a space. In "kyt update apply --finish" the
  // match starts at 3 and is 13 long, and index 16 is a space; in "kyt update applying" index 16
  // is 'i', so it does not count.
  return at != std::string::npos && (at + words.size() == command.size() || command[at + words.size()] == ' ');
}

}  // namespace

std::string lock_holder_subject(const std::filesystem::path& locked, const std::filesystem::path& data_home) {
  const auto holders = platform::flock_holders(locked);
  if (holders.empty()) return "Another process";
  const auto pid = holders.front();
  auto command = platform::process_command_line(pid);
  if (command && runs_command(*command, " update apply"))
    return fmt::format("Another `kyt update apply` (pid {})", pid);
  if (command && (runs_command(*command, " daemon run") || runs_command(*command, " daemon brain"))) {
    // The lock is looked up under the given data home. When nobody holds it there, the daemon
    // counts as another home's.
    const auto brokers = platform::flock_holders(data_home / "daemon.lock");
    const bool ours =
        !brokers.empty() && (brokers.front() == pid || platform::parent_pid_of(pid) == brokers.front());
    return fmt::format("{} (pid {}, settling an update or rolling one back)",
                       ours ? "This data home's daemon" : "The daemon of another data home", pid);
  }
  // The tests above need a command line, so a process without one arrives here and must be handled
  // before the dereference below.
  if (!command) return fmt::format("Another process (pid {})", pid);
  if (command->size() > 200) *command = command->substr(0, 200) + "\u2026";
  return fmt::format("Another process (pid {}: {})", pid, proto::terminal_safe_line(proto::utf8_lossy(*command)));
}

}  // namespace kyt::cli
