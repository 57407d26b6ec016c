/*
 * Turns the words of a command line into matched values, a help or version request, or a usage
 * error, guided by the command definitions. A stack of frames holds one entry per command level;
 * run() walks the words once, pushes a frame for a subcommand, and sends options and positionals
 * through store(), which checks a value as it arrives. What only the whole line can show, such as
 * conflicts and missing arguments, waits for finish(). The first error ends parsing and carries
 * the command path reached so far.
 */
#include "kyt/arg_parser.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "kyt-codec/utf8.h"
#include "kyt-platform/bounded_echo.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// Without an explicit long name the id serves, with dashes for underscores: "no_gate" gives
// "--no-gate". long_name_matches() applies the same rule, so an error names a flag that the parser
// accepts.
std::string long_flag_text(Arg arg) {
  std::string out = "--";
  if (!arg.long_name().empty()) {
    out += arg.long_name();
  } else {
    for (char c : arg.id()) out += (c == '_') ? '-' : c;
  }
  return out;
}

// Raises only the ASCII letters a to z, so "session_id" becomes "SESSION_ID" whatever the locale.
std::string value_name_text(Arg arg) {
  if (!arg.value_name().empty()) return std::string(arg.value_name());
  std::string out;
  for (char c : arg.id()) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// Shows an option as "--pid <PID>" and a flag as "--once". A positional is "<ID>" when required
// and "[ID]" when not, with "..." added when it can take more than one word.
std::string arg_display(Arg arg) {
  if (!arg.positional()) {
    std::string out = long_flag_text(arg);
    if (arg.kind() != ValueKind::Flag) out += " <" + value_name_text(arg) + ">";
    return out;
  }
  std::string name = value_name_text(arg);
  std::string out = arg.required() ? "<" + name + ">" : "[" + name + "]";
  if (arg.arity() != Arity::One) out += "...";
  return out;
}

namespace {

// A word of the command line as an error echoes it: a huge one is cut.
std::string echo(std::string_view word) { return platform::bounded_echo(word); }

// An explicit long name replaces the form made from the id, so the id is then not accepted. The
// length test comes first so that indexing the id by positions of `name` stays in range.
bool long_name_matches(Arg arg, std::string_view name) {
  if (!arg.long_name().empty()) return arg.long_name() == name;
  if (arg.id().size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char want = arg.id()[i] == '_' ? '-' : arg.id()[i];
    if (name[i] != want) return false;
  }
  return true;
}

// Why `text` is not a number of kind `kind`, or nullopt when it is one.
std::optional<std::string> number_problem(std::string_view text, ValueKind kind) {
  // One leading plus sign is allowed: "+5" passes, "+" alone has no digits, and "-5" fails at the
  // digit test.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string(text.empty() ? "an empty value is not a number" : "no digits after '+'");
  // Since only digits get past this loop, from_chars() consumes the whole text and its end pointer
  // needs no check.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("not a non-negative decimal number");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  std::uint64_t max = kind == ValueKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                             : std::numeric_limits<std::uint64_t>::max();
  // Parsing is 64 bits wide for each kind and the limit is applied after it: 4294967296 parses
  // well but is above the U32 maximum. Text too large for 64 bits leaves `value` at 0, so the
  // error code must be tested as well.
  if (ec == std::errc::result_out_of_range || value > max) {
    return "number too large (at most " + std::to_string(max) + ")";
  }
  return std::nullopt;
}

// One command level during parsing. `matches` is borrowed: the root's belongs to the parser, a
// child's to its parent's matches, so the pointer stays good when the stack of frames grows.
struct Frame {
  Command cmd;
  ArgMatches* matches;
  std::size_t next_positional = 0;  // index among the command's positionals
  bool own_words = false;           // a word went to one of its own arguments
  bool trailing = false;            // a trailing positional has started
  std::optional<Arg> trailing_def;  // that positional
  bool trailing_literal = false;    // a "--" among its words: no option is looked for after it
};

// Good for one run() only, since a successful run moves the root matches out. `args_` is a view,
// so the words must outlive the parser.
class Parser {
 public:
  Parser(Command root, std::span<const std::string_view> args)
      : root_(root), args_(args), root_matches_(root) {}

  ParseOutcome run();

 private:
  // Built from the frames, root first, so help and errors speak of the deepest command entered so
  // far.
  CommandPath path() const {
    CommandPath p;
    for (const Frame& f : frames_) p.push_back(f.cmd);
    return p;
  }
  UsageError error(std::string message) const { return UsageError{std::move(message), path()}; }

  // Finds the option named `name` (without "--") at the current level, then
  // among the global options of the levels above.
  std::pair<Frame*, std::optional<Arg>> find_long(std::string_view name);
  std::optional<UsageError> store(Frame& frame, Arg def, std::string value);
  std::optional<UsageError> check_value(Arg def, std::string_view value) const;
  std::optional<UsageError> positional(Frame& frame, std::string_view word);
  std::optional<UsageError> option_among_trailing(Frame& frame, std::string_view word);
  ParseOutcome help_command(std::size_t next);
  std::optional<UsageError> finish();

  Command root_;
  std::span<const std::string_view> args_;
  // The first frame points at this member, so the parser must stay where it is once run() has
  // started.
  ArgMatches root_matches_;
  std::vector<Frame> frames_;
  // Holds for the rest of the line, while a frame's trailing_literal concerns only the words of a
  // trailing positional.
  bool after_separator_ = false;
};

// Searches from the deepest level up, so an inner option hides a global one of the same name. The
// frame is returned with the definition because the value must be stored at the level that
// declares it.
std::pair<Frame*, std::optional<Arg>> Parser::find_long(std::string_view name) {
  for (std::size_t level = frames_.size(); level-- > 0;) {
    Frame& f = frames_[level];
    // The loop condition has already lowered `level`, so adding one gives the size of the stack
    // only for the deepest frame.
    bool own = level + 1 == frames_.size();
    for (Arg def : f.cmd.args()) {
      if (def.positional() || (!own && !def.global())) continue;
      if (long_name_matches(def, name) || (!def.alias().empty() && def.alias() == name)) return {&f, def};
    }
  }
  return {nullptr, std::nullopt};
}

// A Path is not tested for UTF-8, as file names need not be; numbers are tested against their
// kind. A list of possible values is an exact match on top of that.
std::optional<UsageError> Parser::check_value(Arg def, std::string_view value) const {
  switch (def.kind()) {
    case ValueKind::Text:
      if (!proto::utf8_valid(value)) {
        return error("invalid UTF-8 was detected in the value of '" + arg_display(def) + "'");
      }
      break;
    case ValueKind::U64:
    case ValueKind::U32:
    case ValueKind::Usize:
      if (auto why = number_problem(value, def.kind())) {
        return error("invalid value '" + echo(value) + "' for '" + arg_display(def) + "': " + *why);
      }
      break;
    case ValueKind::Flag:
    case ValueKind::Path:
      break;
  }
  if (!def.possible_values().empty()) {
    for (std::string_view allowed : def.possible_values()) {
      if (allowed == value) return std::nullopt;
    }
    std::string list;
    for (std::string_view allowed : def.possible_values()) {
      if (!list.empty()) list += ", ";
      list += allowed;
    }
    return error("invalid value '" + echo(value) + "' for '" + arg_display(def) + "'\n  [possible values: " +
                 list + "]");
  }
  return std::nullopt;
}

// The frame must be the one whose command declares `def`, or the slot would not be found. A repeat
// is refused before the value is checked, and the slot is marked present only after the value
// passed. A flag has no value and leaves only the mark.
std::optional<UsageError> Parser::store(Frame& frame, Arg def, std::string value) {
  ArgValue* slot = frame.matches->find(def.id());
  if (slot->present && def.arity() == Arity::One) {
    return error("the argument '" + arg_display(def) + "' cannot be used multiple times");
  }
  if (def.kind() != ValueKind::Flag) {
    if (auto bad = check_value(def, value)) return bad;
    slot->values.push_back(std::move(value));
  }
  slot->present = true;
  // Global options and those stored in an upper level do not count as the command's own words. A
  // command that needs a subcommand and got only these still shows its help instead of an error.
  if (&frame == &frames_.back() && !def.global()) frame.own_words = true;
  return std::nullopt;
}

// Skips the positionals already filled and gives the word to the next one. Only a single-valued
// positional moves the index on: with one ID followed by repeated WORDS, the first word fills ID
// and all later ones land in WORDS.
std::optional<UsageError> Parser::positional(Frame& frame, std::string_view word) {
  std::size_t index = 0;
  for (Arg def : frame.cmd.args()) {
    if (!def.positional()) continue;
    if (index++ < frame.next_positional) continue;
    if (def.arity() == Arity::One) ++frame.next_positional;
    // Set at the first trailing word, so run() treats the words after it as values from then on.
    if (def.arity() == Arity::Trailing && !frame.trailing) {
      frame.trailing = true;
      frame.trailing_def = def;
    }
    return store(frame, def, std::string(word));
  }
  return error("unexpected argument '" + echo(word) + "' found");
}

// A trailing positional takes every later word as it is, but a word that
// names one of the command's options was almost surely meant as that option:
// it is refused with where options go, rather than silently taken as a value.
// After a "--" among the words, or a "--" before them, every word is a value.
std::optional<UsageError> Parser::option_among_trailing(Frame& frame, std::string_view word) {
  // The "--" itself is not swallowed: the function returns without an error and run() stores it as
  // a value like its neighbours.
  if (word == "--") frame.trailing_literal = true;
  if (frame.trailing_literal || !word.starts_with("--") || !frame.trailing_def) return std::nullopt;
  std::string_view name = word.substr(2);
  // Drops an inline value, so "--name=x" is looked up as "name"; without '=' the whole text stays.
  name = name.substr(0, name.find('='));
  auto [owner, def] = find_long(name);
  // A word that looks like an option but matches none in reach is kept as a value.
  if (!def) return std::nullopt;
  const std::string values = value_name_text(*frame.trailing_def);
  const std::string option = long_flag_text(*def);
  return error("'" + option + "' must come before the " + values + " words: every word from the first " + values +
               " word on is taken as one\n\n  tip: to pass '" + option + "' as an " + values +
               " word, put '--' before the first " + values + " word");
}

// `help` followed by the names of nested sub-commands: the long help of the
// last one named.
ParseOutcome Parser::help_command(std::size_t next) {
  // Extends a copy of the path and pushes no frames, so asking for help does not trip the check
  // for required arguments.
  CommandPath target = path();
  for (std::size_t i = next; i < args_.size(); ++i) {
    std::string_view word = args_[i];
    Command current = target.back();
    // Ends the list of names, and whatever follows is not looked at.
    if (word == "-h" || word == "--help") break;
    if (word.size() > 1 && word.front() == '-') {
      return ParseOutcome(error("unexpected argument '" + echo(word) + "' found"));
    }
    std::optional<Command> found;
    // Allows "help help". The loop below runs later, so a declared subcommand of the same name
    // takes precedence.
    if (!current.subcommands().empty() && word == help_subcommand().name()) found = help_subcommand();
    for (Command sub : current.subcommands()) {
      if (sub.name() == word) found = sub;
    }
    if (!found) return ParseOutcome(error("unrecognized subcommand '" + echo(word) + "'"));
    target.push_back(*found);
  }
  return ParseOutcome(HelpRequest{std::move(target), true});
}

// The order counts: conflicts are judged on what was typed, before defaults are filled in, so a
// default cannot cause a conflict.
std::optional<UsageError> Parser::finish() {
  Frame& last = frames_.back();
  // Reached when the command got words of its own but no subcommand; a command without them was
  // already answered with help by run().
  if (last.cmd.sub_mode() == SubMode::Required && !last.matches->has_subcommand() && last.own_words) {
    std::string names;
    for (Command sub : last.cmd.subcommands()) {
      if (sub.hidden()) continue;
      if (!names.empty()) names += ", ";
      names += sub.name();
    }
    std::string full = std::string(kProgramName);
    // Starts at 1 because the program name stands in for the root command's name.
    for (std::size_t i = 1; i < frames_.size(); ++i) full += " " + std::string(frames_[i].cmd.name());
    return error("'" + full + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
  }
  for (Frame& f : frames_) {
    for (ArgValue& v : f.matches->values()) {
      if (!v.present) continue;
      for (std::string_view other_id : v.def.conflicts()) {
        // Looks only in the same frame, so a conflict between options of two levels is not
        // detected here.
        const ArgValue* other = f.matches->find(other_id);
        if (other != nullptr && other->present) {
          return error("the argument '" + arg_display(v.def) + "' cannot be used with '" + arg_display(other->def) +
                       "'");
        }
      }
    }
  }
  // Gathers the missing arguments of all levels, so the user sees them in one error instead of one
  // per try.
  std::string missing;
  for (Frame& f : frames_) {
    for (ArgValue& v : f.matches->values()) {
      if (v.present) continue;
      // A default is tried before the required test, so an argument with both is not reported.
      // `present` stays false and `defaulted` tells that nobody typed the value.
      if (v.def.has_default()) {
        v.values.assign(1, std::string(v.def.default_value()));
        v.defaulted = true;
      } else if (v.def.required()) {
        missing += "\n  " + arg_display(v.def);
      }
    }
  }
  if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
  return std::nullopt;
}

ParseOutcome Parser::run() {
  frames_.push_back(Frame{root_, &root_matches_});
  for (std::size_t i = 0; i < args_.size(); ++i) {
    std::string_view word = args_[i];
    // Good only until a new frame is pushed, which may move the stack; the subcommand branch
    // therefore goes straight on to the next word.
    Frame& frame = frames_.back();

    // From here on words are values, not options or subcommands. Only a trailing positional
    // without an earlier "--" still has its words checked for misplaced options.
    if (after_separator_ || frame.trailing) {
      if (!after_separator_) {
        if (auto e = option_among_trailing(frame, word)) return *e;
      }
      if (auto e = positional(frame, word)) return *e;
      continue;
    }
    if (word == "--") {
      after_separator_ = true;
      continue;
    }
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      std::optional<std::string_view> inline_value;
      // Cut at the first '=', so "--x=a=b" gives the value "a=b". "--x=" gives an empty value,
      // which is not the same as none.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      // Tested before the declared options, so help works at each level and cannot be redefined. A
      // version request is known only before a subcommand.
      if (name == "help" || (name == "version" && frames_.size() == 1)) {
        if (inline_value) {
          return error("unexpected value '" + echo(*inline_value) + "' for '--" + std::string(name) +
                       "' found; no more were expected");
        }
        if (name == "help") return HelpRequest{path(), true};
        return VersionRequest{};
      }
      auto [owner, def] = find_long(name);
      if (!def) return error("unexpected argument '" + echo(word) + "' found");
      if (def->kind() == ValueKind::Flag) {
        if (inline_value) {
          return error("unexpected value '" + echo(*inline_value) + "' for '" + long_flag_text(*def) +
                       "' found; no more were expected");
        }
        if (auto e = store(*owner, *def, {})) return *e;
        continue;
      }
      // The value is the inline text or else the next word, which is then consumed. A next word
      // that starts with '-' is refused unless it is a lone "-", so a value like "-5" has to be
      // written as "--x=-5".
      std::string value;
      if (inline_value) {
        value = std::string(*inline_value);
      } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1].front() == '-')) {
        value = std::string(args_[++i]);
      } else {
        std::string message = "a value is required for '" + arg_display(*def) + "' but none was supplied";
        if (i + 1 < args_.size()) message += "\n\n  tip: a value may not begin with '-'";
        return error(std::move(message));
      }
      if (auto e = store(*owner, *def, std::move(value))) return *e;
      continue;
    }
    if (word.size() > 1 && word.front() == '-') {
      if (word == "-h") return HelpRequest{path(), false};
      if (word == "-V" && frames_.size() == 1) return VersionRequest{};
      return error("unexpected argument '" + echo(word) + "' found\n\n  tip: to pass '" + echo(word) +
                   "' as a value, use '-- " + echo(word) + "'");
    }
    // A command with subcommands reads its first bare word as one of them; its own positionals
    // could be filled only after a "--".
    if (!frame.cmd.subcommands().empty()) {
      if (word == help_subcommand().name()) return help_command(i + 1);
      std::optional<Command> found;
      for (Command sub : frame.cmd.subcommands()) {
        if (sub.name() == word) {
          found = sub;
          break;
        }
      }
      if (!found) return error("unrecognized subcommand '" + echo(word) + "'");
      auto child = std::make_unique<ArgMatches>(*found);
      ArgMatches* raw = child.get();
      // Ownership goes to the parent's matches, while the new frame keeps the raw pointer. Moving
      // the unique_ptr does not move the object.
      frame.matches->set_subcommand(std::string(word), std::move(child));
      frames_.push_back(Frame{*found, raw});
      continue;
    }
    if (auto e = positional(frame, word)) return *e;
  }

  // A command that needs a subcommand and was given nothing of its own answers with short help,
  // before finish() could complain about missing arguments.
  Frame& last = frames_.back();
  if (last.cmd.sub_mode() == SubMode::Required && !last.matches->has_subcommand() && !last.own_words) {
    return HelpRequest{path(), false};
  }
  if (auto e = finish()) return *e;
  return std::move(root_matches_);
}

}  // namespace

// Makes a new parser for each call, because run() gives its matches away. Matched values are
// copied into strings, so they do not depend on `args` afterwards.
ParseOutcome parse_command_line(Command root, std::span<const std::string_view> args) {
  Parser parser(root, args);
  return parser.run();
}

}  // namespace kyt::cli
