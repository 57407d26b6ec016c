#pragma once
// The declarative form of the command tree: every command, argument and help
// text is constant data, built at compile time, so start-up parses against
// ready tables without building anything. The tree itself is listed in
// command_table.h.
#include <cstdint>
#include <span>
#include <string_view>

#include "kyt-proto/program_version.h"

namespace kyt::cli {

// What one argument's values are parsed as.
enum class ValueKind : std::uint8_t {
  Flag,   // no value; true when given
  Text,   // one command-line word of valid UTF-8
  Path,   // one command-line word taken as the operating system gives it
  U64,    // unsigned 64-bit decimal, optional leading '+'
  U32,    // unsigned 32-bit decimal, optional leading '+'
  Usize,  // unsigned machine-word decimal, optional leading '+'
};

// How many values a positional takes.
enum class Arity : std::uint8_t {
  One,        // exactly one word
  OneOrMore,  // every further positional word (options may still follow)
  Trailing,   // from its first word on, every later word, even "-x" or "--"
};

struct ArgDef {
  std::string_view id;    // the record field it fills
  std::string_view help;  // one-line help; empty for none
  ValueKind kind = ValueKind::Text;
  bool positional = false;
  bool required = false;
  bool hidden = false;
  bool global = false;        // accepted below its command at any depth
  bool has_default = false;
  Arity arity = Arity::One;
  std::string_view long_name;      // empty: the id with '_' turned into '-'
  std::string_view value_name;     // empty: the id in upper case
  std::string_view alias;          // a second, hidden long name
  std::string_view default_value;  // used when has_default
  std::span<const std::string_view> possible_values;  // empty: any value
  std::span<const std::string_view> conflicts;        // ids of excluded args

  constexpr ArgDef require() const { ArgDef a = *this; a.required = true; return a; }
  constexpr ArgDef hide() const { ArgDef a = *this; a.hidden = true; return a; }
  constexpr ArgDef make_global() const { ArgDef a = *this; a.global = true; return a; }
  constexpr ArgDef as(ValueKind k) const { ArgDef a = *this; a.kind = k; return a; }
  constexpr ArgDef many() const { ArgDef a = *this; a.arity = Arity::OneOrMore; return a; }
  constexpr ArgDef trailing() const { ArgDef a = *this; a.arity = Arity::Trailing; return a; }
  constexpr ArgDef with_long(std::string_view n) const { ArgDef a = *this; a.long_name = n; return a; }
  constexpr ArgDef with_value_name(std::string_view n) const { ArgDef a = *this; a.value_name = n; return a; }
  constexpr ArgDef with_alias(std::string_view n) const { ArgDef a = *this; a.alias = n; return a; }
  constexpr ArgDef with_default(std::string_view v) const {
    ArgDef a = *this;
    a.has_default = true;
    a.default_value = v;
    return a;
  }
  constexpr ArgDef with_values(std::span<const std::string_view> v) const {
    ArgDef a = *this;
    a.possible_values = v;
    return a;
  }
  constexpr ArgDef with_conflicts(std::span<const std::string_view> c) const {
    ArgDef a = *this;
    a.conflicts = c;
    return a;
  }
};

// A required positional text argument.
constexpr ArgDef pos(std::string_view id, std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.help = help;
  a.positional = true;
  a.required = true;
  return a;
}

// An optional positional text argument.
constexpr ArgDef pos_opt(std::string_view id, std::string_view help = {}) {
  ArgDef a = pos(id, help);
  a.required = false;
  return a;
}

// An optional option with one text value after its long name.
constexpr ArgDef opt(std::string_view id, std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.help = help;
  return a;
}

// A flag: no value, false when absent.
constexpr ArgDef flag(std::string_view id, std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.help = help;
  a.kind = ValueKind::Flag;
  return a;
}

class Invocation;

// Whether a command takes a sub-command.
enum class SubMode : std::uint8_t {
  None,
  Optional,  // the command alone runs its default view
  Required,  // the command alone shows its help
};

struct CommandDef {
  std::string_view name;
  std::string_view about;       // one-line help; empty for none
  std::string_view long_about;  // shown by --help; empty: the about
  std::span<const ArgDef> args;
  std::span<const CommandDef* const> subcommands;
  SubMode sub_mode = SubMode::None;
  bool hidden = false;
  // Carries the command out: reads its arguments and hands them to its
  // handler (see dispatch.h); returns the exit code. The deepest command of a
  // command line that has one runs. Null for a group whose sub-commands each
  // run on their own, and for the sub-commands of a group that runs them as
  // one (their group's run reads them).
  int (*run)(const Invocation&) = nullptr;
};

// The product's name and version, printed by --version.
inline constexpr std::string_view kProgramName = "kyt";
inline constexpr std::string_view kProgramVersion = proto::kProgramVersion;

}  // namespace kyt::cli
