#pragma once
// The parse result of one command level: the values given for each argument,
// by argument id, and the sub-command chosen under it. Typed readers move the
// values out; reading an id with a kind other than its definition's is a
// defect of the program, not of the input.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/command_def.h"

namespace kyt::cli {

// The kinds of command-line error that turning a parse result into a record
// can report.
enum class CliErrorKind {
  MissingSubcommand,
  MissingRequiredArgument,
  InvalidSubcommand,
};

struct CliError {
  CliErrorKind kind;
  std::string message;
};

// "a subcommand is required but one was not provided"
CliError missing_subcommand_error();
// "the following required argument was not provided: {id}"
CliError missing_argument_error(std::string_view id);
// "the subcommand '{word}' wasn't recognized"
CliError invalid_subcommand_error(std::string_view word);

struct ArgValue {
  Arg def;
  bool present = false;    // given on the command line
  bool defaulted = false;  // not given; the definition's default stands in
  std::vector<std::string> values;
};

class ArgMatches {
 public:
  explicit ArgMatches(Command command);

  Command command() const { return command_; }

  // The slot of the argument with `id`, or nullptr when the command defines
  // no such argument.
  ArgValue* find(std::string_view id);
  const ArgValue* find(std::string_view id) const;
  std::vector<ArgValue>& values() { return args_; }

  // Typed readers. Each returns the value, or nullopt / false / an empty list
  // when the argument was not given and has no default. Reading an id that
  // the command does not define, or with the wrong kind, throws FatalError.
  std::optional<std::string> take_text(std::string_view id);
  std::optional<std::filesystem::path> take_path(std::string_view id);
  std::optional<std::uint64_t> take_u64(std::string_view id);
  std::optional<std::uint32_t> take_u32(std::string_view id);
  std::optional<std::size_t> take_usize(std::string_view id);
  bool take_flag(std::string_view id);
  std::vector<std::string> take_list(std::string_view id);

  // The chosen sub-command, set by the parser.
  void set_subcommand(std::string name, std::unique_ptr<ArgMatches> matches);
  bool has_subcommand() const { return subcommand_ != nullptr; }
  const std::string& subcommand_name() const { return subcommand_name_; }
  ArgMatches* subcommand() { return subcommand_.get(); }
  // Moves the sub-command's name and parse result out; the matches are
  // nullptr when none was chosen.
  std::pair<std::string, std::unique_ptr<ArgMatches>> take_subcommand();

 private:
  ArgValue& slot(std::string_view id, ValueKind want, bool want_list);

  Command command_;
  std::vector<ArgValue> args_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

// Reads fields of one record in declaration order and stops at the first
// missing required one, which it keeps as the error to report.
class FieldReader {
 public:
  explicit FieldReader(ArgMatches& matches) : m_(matches) {}

  std::string text(std::string_view id);
  std::optional<std::string> opt_text(std::string_view id);
  std::optional<std::filesystem::path> opt_path(std::string_view id);
  std::uint64_t u64(std::string_view id);
  std::uint32_t u32(std::string_view id);
  std::optional<std::uint32_t> opt_u32(std::string_view id);
  std::optional<std::uint64_t> opt_u64(std::string_view id);
  std::optional<std::size_t> opt_usize(std::string_view id);
  bool flag(std::string_view id);
  std::vector<std::string> list(std::string_view id);

  // The first missing required field, if any.
  const std::optional<CliError>& error() const { return error_; }

  // `record` (built from this reader's fields), or the first missing
  // required field.
  template <class Out>
  std::expected<Out, CliError> done(Out record) const {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  void missing(std::string_view id);

  ArgMatches& m_;
  std::optional<CliError> error_;
};

// The reading of one action of a command that runs its actions as one
// group: the action's word and the reading of its fields into the group's
// variant.
template <class Variant>
struct ActionReader {
  std::string_view word;
  Variant (*read)(FieldReader& fields);
};

// Takes the chosen sub-command out of `m` and reads it with the reader of its
// word (byte for byte): a missing sub-command, a word no reader has or a
// missing required argument is the error.
template <class Variant, std::size_t N>
std::expected<Variant, CliError> read_action(ArgMatches& m, const ActionReader<Variant> (&readers)[N]) {
  auto [word, sub] = m.take_subcommand();
  if (!sub) return std::unexpected(missing_subcommand_error());
  for (const ActionReader<Variant>& reader : readers) {
    if (reader.word != word) continue;
    FieldReader fields(*sub);
    return fields.done(reader.read(fields));
  }
  return std::unexpected(invalid_subcommand_error(word));
}

// True when one of `readers` reads `word` (exact, case-sensitive).
template <class Variant, std::size_t N>
bool has_action(const ActionReader<Variant> (&readers)[N], std::string_view word) {
  for (const ActionReader<Variant>& reader : readers) {
    if (reader.word == word) return true;
  }
  return false;
}

}  // namespace kyt::cli
