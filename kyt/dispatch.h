#pragma once
// The command line's main routine: parse against the command table, answer
// help, version and usage errors, then run the one command the line names.
//
// Each command's `run` (command_def.h) reads its record and calls its
// handler through `Invocation::call`, which answers "NOT_AVAILABLE: kyt
// <path> is not available in this build" (exit 1) when there is none. A
// handler slot is a type with a `Handler` member: the command's record, or a
// tag for a service several commands share (command_table.h). Tests replace
// every handler at once with a `CommandHandlers` set.
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kyt-cli/arg_matches.h"
#include "kyt/arg_parser.h"

namespace kyt::cli {

// Handlers by slot, for tests: in a run given a set, a slot the set does not
// fill has no handler, whatever this build has.
class CommandHandlers {
 public:
  // Sets the handler of `Slot`.
  template <class Slot>
  CommandHandlers& on(typename Slot::Handler handler) {
    entries_.push_back(Entry{&kSlotKey<Slot>, reinterpret_cast<void (*)()>(handler)});
    return *this;
  }

  // The handler last set for `Slot`, or null.
  template <class Slot>
  typename Slot::Handler find() const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->slot == &kSlotKey<Slot>) return reinterpret_cast<typename Slot::Handler>(it->handler);
    }
    return nullptr;
  }

 private:
  template <class Slot>
  static constexpr char kSlotKey = 0;

  struct Entry {
    const void* slot;
    void (*handler)();
  };
  std::vector<Entry> entries_;
};

// One run of one command: the parse result at its level, the global --json
// flag, and where its handlers come from.
class Invocation {
 public:
  Invocation(ArgMatches& matches, CommandPath path, bool json, const CommandHandlers* handlers)
      : matches_(matches), path_(std::move(path)), json_(json), handlers_(handlers) {}

  // The parse result of the running command's level.
  ArgMatches& matches() const { return matches_; }
  // The commands from the root down to the running one.
  const CommandPath& path() const { return path_; }
  bool json() const { return json_; }

  // Prints "NOT_AVAILABLE: kyt <path> is not available in this build" on
  // standard error; returns 1.
  int not_available() const;
  // Prints "error: <message>" on standard error; returns 2.
  int usage_error(const CliError& error) const;

  // The handler of `Slot` for this run: the test set's when one is given,
  // else `own`, this build's (null when it has none).
  template <class Slot>
  typename Slot::Handler handler(typename Slot::Handler own) const {
    return handlers_ != nullptr ? handlers_->find<Slot>() : own;
  }

  // Calls the handler of `Slot` with `args` and returns its exit code, or
  // reports the command as not available.
  template <class Slot, class... Args>
  int call(typename Slot::Handler own, Args&&... args) const {
    auto h = handler<Slot>(own);
    if (h == nullptr) return not_available();
    return h(std::forward<Args>(args)...);
  }

 private:
  ArgMatches& matches_;
  CommandPath path_;
  bool json_;
  const CommandHandlers* handlers_;
};

// The run of a command whose handler takes its record, and the --json flag
// when its `Handler` has a second parameter: reads `Record` with
// `Record::from_arg_matches` (a failure is a usage error, exit 2) and calls
// `Body`, this build's handler; a null `Body` answers "not available".
template <class Record, typename Record::Handler Body = nullptr>
int run_record(const Invocation& in) {
  auto record = Record::from_arg_matches(in.matches());
  if (!record) return in.usage_error(record.error());
  if constexpr (std::is_invocable_v<typename Record::Handler, const Record&, bool>) {
    return in.call<Record>(Body, *record, in.json());
  } else {
    return in.call<Record>(Body, *record);
  }
}

// The command a parsed line runs: the deepest one on its path that has a
// `run`, with its parse result and its path from the root.
struct Runner {
  ArgMatches* matches;
  CommandPath path;
};
Runner find_runner(ArgMatches& root);

// Parses `args` (without the program name) and runs the command they name.
// Returns the exit code: the handler's, 0 for help and version (printed on
// standard output), 2 for a usage error (reported on standard error), 1 for
// a command this build has no handler for.
int run_cli(std::span<const std::string_view> args);

// The same with every handler taken from `handlers` (tests).
int run_cli(std::span<const std::string_view> args, const CommandHandlers& handlers);

}  // namespace kyt::cli
