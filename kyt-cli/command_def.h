#pragma once
// The declarative form of the command tree, and the constant tables the
// program reads it from.
//
// The tree is written as `CommandDef` / `ArgDef` values (command_tree.h and
// its <group>/entries.h): every command, argument and help text as a constant. That
// form is read only while compiling: it is made of string views and spans,
// each a pointer the loader would have to relocate at every start, page by
// page. From it `flatten_commands` (command_flatten.h) derives at compile
// time a `CommandTable` of plain records (offsets into one text pool, index
// ranges into flat arrays), which the loader never touches; parsing and help
// walk it through the `Command` and `Arg` handles below. Only the `run`
// functions stay pointers, in one small array.
#include <cstddef>
#include <cstdint>
#include <iterator>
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
  // The value names an endpoint that must exist (here, or where an address
  // "[subnet:]id@node" names); the address tests are made from the
  // arguments marked so, for every command that has one.
  bool endpoint = false;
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
  constexpr ArgDef names_endpoint() const { ArgDef a = *this; a.endpoint = true; return a; }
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


// ---- The flat form the program reads.

// A text of the pool: its offset and length.
struct TextRef {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

struct ArgRecord {
  TextRef id;
  TextRef help;
  TextRef long_name;
  TextRef value_name;
  TextRef alias;
  TextRef default_value;
  std::uint16_t values_at = 0;  // the possible values: words[values_at, +values_count)
  std::uint16_t conflicts_at = 0;
  std::uint8_t values_count = 0;
  std::uint8_t conflicts_count = 0;
  ValueKind kind = ValueKind::Text;
  Arity arity = Arity::One;
  bool positional = false;
  bool required = false;
  bool hidden = false;
  bool global = false;
  bool has_default = false;
  bool endpoint = false;
};

struct CommandRecord {
  TextRef name;
  TextRef about;
  TextRef long_about;
  std::uint16_t args_at = 0;  // its arguments: args[args_at, +args_count)
  std::uint16_t args_count = 0;
  std::uint16_t subs_at = 0;  // its sub-commands: commands[subs_at, +subs_count)
  std::uint16_t subs_count = 0;
  SubMode sub_mode = SubMode::None;
  bool hidden = false;
};

using RunFn = int (*)(const Invocation&);

// The whole tree: command 0 is the root. `runs` holds each command's run
// (null for none), by command index.
struct CommandTable {
  const char* text;
  const CommandRecord* commands;
  const ArgRecord* args;
  const TextRef* words;
  const RunFn* runs;

  std::string_view text_of(TextRef t) const { return {text + t.at, t.size}; }
};

// Items [at, at + count) of one of a table's arrays, each made by `Make`.
template <class Item, Item (*Make)(const CommandTable*, std::uint16_t)>
class TableRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;
    iterator() = default;
    iterator(const CommandTable* table, std::uint16_t index) : table_(table), index_(index) {}
    Item operator*() const { return Make(table_, index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const CommandTable* table_ = nullptr;
    std::uint16_t index_ = 0;
  };

  TableRange(const CommandTable* table, std::uint16_t at, std::uint16_t count)
      : table_(table), at_(at), count_(count) {}
  iterator begin() const { return {table_, at_}; }
  iterator end() const { return {table_, static_cast<std::uint16_t>(at_ + count_)}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Item operator[](std::size_t i) const { return Make(table_, static_cast<std::uint16_t>(at_ + i)); }
  Item front() const { return (*this)[0]; }

 private:
  const CommandTable* table_;
  std::uint16_t at_;
  std::uint16_t count_;
};

inline std::string_view table_word(const CommandTable* table, std::uint16_t i) {
  return table->text_of(table->words[i]);
}
using WordList = TableRange<std::string_view, &table_word>;

// One argument of the table; reads like an `ArgDef`.
class Arg {
 public:
  Arg(const CommandTable* table, std::uint16_t index) : table_(table), index_(index) {}

  std::string_view id() const { return text(rec().id); }
  std::string_view help() const { return text(rec().help); }
  ValueKind kind() const { return rec().kind; }
  bool positional() const { return rec().positional; }
  bool required() const { return rec().required; }
  bool hidden() const { return rec().hidden; }
  bool global() const { return rec().global; }
  bool has_default() const { return rec().has_default; }
  bool names_endpoint() const { return rec().endpoint; }
  Arity arity() const { return rec().arity; }
  std::string_view long_name() const { return text(rec().long_name); }
  std::string_view value_name() const { return text(rec().value_name); }
  std::string_view alias() const { return text(rec().alias); }
  std::string_view default_value() const { return text(rec().default_value); }
  WordList possible_values() const { return {table_, rec().values_at, rec().values_count}; }
  WordList conflicts() const { return {table_, rec().conflicts_at, rec().conflicts_count}; }

  friend bool operator==(const Arg&, const Arg&) = default;

 private:
  const ArgRecord& rec() const { return table_->args[index_]; }
  std::string_view text(TextRef t) const { return table_->text_of(t); }

  const CommandTable* table_;
  std::uint16_t index_;
};

class Command;
inline Arg table_arg(const CommandTable* table, std::uint16_t i) { return Arg(table, i); }
Command table_command(const CommandTable* table, std::uint16_t i);
using ArgList = TableRange<Arg, &table_arg>;
using CommandList = TableRange<Command, &table_command>;

// One command of the table; reads like a `CommandDef`.
class Command {
 public:
  Command(const CommandTable* table, std::uint16_t index) : table_(table), index_(index) {}

  std::string_view name() const { return text(rec().name); }
  std::string_view about() const { return text(rec().about); }
  std::string_view long_about() const { return text(rec().long_about); }
  ArgList args() const { return {table_, rec().args_at, rec().args_count}; }
  CommandList subcommands() const { return {table_, rec().subs_at, rec().subs_count}; }
  SubMode sub_mode() const { return rec().sub_mode; }
  bool hidden() const { return rec().hidden; }
  // See CommandDef::run; null for none.
  RunFn run() const { return table_->runs[index_]; }

  friend bool operator==(const Command&, const Command&) = default;

 private:
  const CommandRecord& rec() const { return table_->commands[index_]; }
  std::string_view text(TextRef t) const { return table_->text_of(t); }

  const CommandTable* table_;
  std::uint16_t index_;
};

inline Command table_command(const CommandTable* table, std::uint16_t i) { return Command(table, i); }

}  // namespace kyt::cli
