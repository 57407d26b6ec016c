#pragma once
// The compile-time derivation of a `CommandTable` from a tree of
// `CommandDef` (command_def.h). Everything here runs while compiling: the
// tree is only read in constant evaluation, so neither it nor the builder
// is part of the program, only the flat arrays and the run functions.
//
// Commands are numbered breadth first from the roots, so that the
// sub-commands of each command are consecutive. The pool holds first the
// short texts that parsing compares (names, ids, values), then the help
// texts, so that parsing a command line reads few of its pages. Texts are
// not merged: a search for equal ones costs more compile time than the few
// repeated help texts cost room.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/command_def.h"

namespace kyt::cli {

// The array lengths of one flattened tree.
struct TableSizes {
  std::size_t text = 0;
  std::size_t commands = 0;
  std::size_t args = 0;
  std::size_t words = 0;
};

// The flat arrays of one tree, all plain data (no pointer).
template <TableSizes S>
struct FlatCommands {
  std::array<char, S.text + 1> text{};  // never empty, for a tree without texts
  std::array<CommandRecord, S.commands> commands{};
  std::array<ArgRecord, S.args> args{};
  std::array<TextRef, S.words + 1> words{};
};

namespace flatten_detail {

// A failed check in constant evaluation: the table does not compile.
inline void table_too_large() {}

constexpr std::uint16_t narrow16(std::size_t n) {
  if (n > 0xFFFF) table_too_large();
  return static_cast<std::uint16_t>(n);
}

constexpr std::uint8_t narrow8(std::size_t n) {
  if (n > 0xFF) table_too_large();
  return static_cast<std::uint8_t>(n);
}

// The commands of the tree under `roots` in table order: breadth first, so
// that the sub-commands of each command are consecutive.
constexpr std::vector<const CommandDef*> breadth_first(std::span<const CommandDef* const> roots) {
  std::vector<const CommandDef*> order(roots.begin(), roots.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const CommandDef* sub : order[i]->subcommands) order.push_back(sub);
  }
  return order;
}

class Builder {
 public:
  std::string text;
  std::vector<CommandRecord> commands;
  std::vector<ArgRecord> args;
  std::vector<TextRef> words;

  constexpr explicit Builder(std::span<const CommandDef* const> roots) {
    const std::vector<const CommandDef*> order = breadth_first(roots);
    std::size_t next_sub = roots.size();
    for (const CommandDef* source : order) {
      const CommandDef& def = *source;
      CommandRecord rec;
      rec.name = add_text(def.name);
      rec.about = add_help(def.about);
      rec.long_about = add_help(def.long_about);
      rec.args_at = narrow16(args.size());
      rec.args_count = narrow16(def.args.size());
      for (const ArgDef& arg : def.args) args.push_back(add_arg(arg));
      rec.subs_at = narrow16(next_sub);
      rec.subs_count = narrow16(def.subcommands.size());
      next_sub += def.subcommands.size();
      rec.sub_mode = def.sub_mode;
      rec.hidden = def.hidden;
      commands.push_back(rec);
    }
    // The help texts go after the short ones.
    const auto shift = static_cast<std::uint32_t>(text.size());
    for (CommandRecord& c : commands) {
      c.about.at += shift;
      c.long_about.at += shift;
    }
    for (ArgRecord& a : args) a.help.at += shift;
    text.append(help_);
  }

  constexpr TableSizes sizes() const { return {text.size(), commands.size(), args.size(), words.size()}; }

 private:
  // `s` added to the pool.
  constexpr TextRef add_text(std::string_view s) {
    if (s.empty()) return {};
    TextRef t{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(s.size())};
    text.append(s);
    return t;
  }

  // `s` added to the help texts, its offset counted from their start.
  constexpr TextRef add_help(std::string_view s) {
    if (s.empty()) return {};
    TextRef t{static_cast<std::uint32_t>(help_.size()), static_cast<std::uint32_t>(s.size())};
    help_.append(s);
    return t;
  }

  constexpr std::uint16_t add_words(std::span<const std::string_view> list) {
    std::uint16_t at = narrow16(words.size());
    for (std::string_view w : list) words.push_back(add_text(w));
    return at;
  }

  constexpr ArgRecord add_arg(const ArgDef& a) {
    ArgRecord r;
    r.id = add_text(a.id);
    r.help = add_help(a.help);
    r.long_name = add_text(a.long_name);
    r.value_name = add_text(a.value_name);
    r.alias = add_text(a.alias);
    r.default_value = add_text(a.default_value);
    r.values_at = add_words(a.possible_values);
    r.values_count = narrow8(a.possible_values.size());
    r.conflicts_at = add_words(a.conflicts);
    r.conflicts_count = narrow8(a.conflicts.size());
    r.kind = a.kind;
    r.arity = a.arity;
    r.positional = a.positional;
    r.required = a.required;
    r.hidden = a.hidden;
    r.global = a.global;
    r.has_default = a.has_default;
    r.endpoint = a.endpoint;
    return r;
  }

  std::string help_;
};

}  // namespace flatten_detail

// The array lengths of the tree under `roots`.
constexpr TableSizes command_table_sizes(std::span<const CommandDef* const> roots) {
  return flatten_detail::Builder(roots).sizes();
}

// The flat form of the tree under `roots`; `S` is its command_table_sizes.
template <TableSizes S>
constexpr FlatCommands<S> flatten_commands(std::span<const CommandDef* const> roots) {
  flatten_detail::Builder b(roots);
  FlatCommands<S> out;
  for (std::size_t i = 0; i < S.text; ++i) out.text[i] = b.text[i];
  for (std::size_t i = 0; i < S.commands; ++i) {
    out.commands[i] = b.commands[i];
  }
  for (std::size_t i = 0; i < S.args; ++i) out.args[i] = b.args[i];
  for (std::size_t i = 0; i < S.words; ++i) out.words[i] = b.words[i];
  return out;
}

// The run of each command of the tree under `roots`, by index: kept apart
// from the flat arrays, as the only part that the loader relocates.
template <std::size_t N>
constexpr std::array<RunFn, N> command_runs(std::span<const CommandDef* const> roots) {
  const std::vector<const CommandDef*> order = flatten_detail::breadth_first(roots);
  std::array<RunFn, N> out{};
  for (std::size_t i = 0; i < N && i < order.size(); ++i) out[i] = order[i]->run;
  return out;
}

// The index that flatten_commands gives `def` under `roots`, or -1 when it
// is not in the tree.
constexpr int command_index(std::span<const CommandDef* const> roots, const CommandDef& def) {
  const std::vector<const CommandDef*> order = flatten_detail::breadth_first(roots);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == &def) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kyt::cli
