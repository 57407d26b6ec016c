/*
 * Holds the parsed arguments of one command level and moves them out as typed values. The
 * constructor makes a slot for each argument definition, and the scalar readers pass through one
 * check of id, kind and arity before touching a value. A failed check throws FatalError, since the
 * caller and the command definition disagree, while input errors travel as CliError values.
 * FieldReader sits on top for building a record: it remembers the first missing required field and
 * turns later reads into empty results, so the caller can read all fields and check for an error
 * once at the end.
 */
#include "kyt-cli/arg_matches.h"

#include <charconv>
#include <limits>

#include "kyt-cli/cli_output.h"

namespace kyt::cli {

namespace {

std::string_view kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::Flag: return "flag";
    case ValueKind::Text: return "text";
    case ValueKind::Path: return "path";
    case ValueKind::U64: return "unsigned 64-bit number";
    case ValueKind::U32: return "unsigned 32-bit number";
    case ValueKind::Usize: return "unsigned count";
  }
  return "value";
}

// Being noreturn lets callers use the slot pointer straight after their null check without another
// branch.
[[noreturn]] void mismatch(std::string_view id, const std::string& why) {
  throw FatalError("Mismatch between definition and access of `" + std::string(id) + "`. " + why);
}

// Values were checked while parsing, so this cannot fail for a value the
// parser accepted; an optional leading '+' is skipped.
std::uint64_t to_number(const std::string& text) {
  // The sign is removed here because std::from_chars does not accept a leading '+': "+42" is
  // parsed as "42". If nothing can be parsed, v keeps its initial 0.
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

CliError missing_subcommand_error() {
  return {CliErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

CliError missing_argument_error(std::string_view id) {
  return {CliErrorKind::MissingRequiredArgument,
          "the following required argument was not provided: " + std::string(id)};
}

CliError invalid_subcommand_error(std::string_view word) {
  return {CliErrorKind::InvalidSubcommand, "the subcommand '" + std::string(word) + "' wasn't recognized"};
}

ArgMatches::ArgMatches(Command command) : command_(command) {
  // Slots follow the order of the definitions and start with no values and not present, so an
  // argument that is defined but not given is still found by id.
  ArgList args = command.args();
  args_.reserve(args.size());
  for (Arg def : args) args_.push_back(ArgValue{.def = def});
}

ArgValue* ArgMatches::find(std::string_view id) {
  for (ArgValue& v : args_) {
    if (v.def.id() == id) return &v;
  }
  return nullptr;
}

const ArgValue* ArgMatches::find(std::string_view id) const {
  for (const ArgValue& v : args_) {
    if (v.def.id() == id) return &v;
  }
  return nullptr;
}

// The order of checks matters: the kind and arity can be read only once the id is known to exist.
// A returned slot may still have no values, which the callers turn into nullopt.
ArgValue& ArgMatches::slot(std::string_view id, ValueKind want, bool want_list) {
  ArgValue* v = find(id);
  if (v == nullptr) mismatch(id, "The argument is not defined for `" + std::string(command_.name()) + "`.");
  if (v->def.kind() != want) {
    mismatch(id, "It is defined as a " + std::string(kind_name(v->def.kind())) + " and read as a " +
                     std::string(kind_name(want)) + ".");
  }
  // Any arity other than One counts as a list, even if just one value was given.
  bool is_list = v->def.arity() != Arity::One;
  if (is_list != want_list) {
    mismatch(id, is_list ? "It takes several values and is read as one." : "It takes one value and is read as a list.");
  }
  return *v;
}

std::optional<std::string> ArgMatches::take_text(std::string_view id) {
  ArgValue& v = slot(id, ValueKind::Text, false);
  if (v.values.empty()) return std::nullopt;
  // The moved-from string stays in the vector, so a second read of the same id does not give
  // nullopt; read each id once.
  return std::move(v.values.front());
}

std::optional<std::filesystem::path> ArgMatches::take_path(std::string_view id) {
  ArgValue& v = slot(id, ValueKind::Path, false);
  if (v.values.empty()) return std::nullopt;
  return std::filesystem::path(std::move(v.values.front()));
}

std::optional<std::uint64_t> ArgMatches::take_u64(std::string_view id) {
  ArgValue& v = slot(id, ValueKind::U64, false);
  if (v.values.empty()) return std::nullopt;
  return to_number(v.values.front());
}

std::optional<std::uint32_t> ArgMatches::take_u32(std::string_view id) {
  ArgValue& v = slot(id, ValueKind::U32, false);
  if (v.values.empty()) return std::nullopt;
  // The cast keeps only the low 32 bits, so the range must have been checked while parsing:
  // 4294967296 would come out as 0.
  return static_cast<std::uint32_t>(to_number(v.values.front()));
}

std::optional<std::size_t> ArgMatches::take_usize(std::string_view id) {
  ArgValue& v = slot(id, ValueKind::Usize, false);
  if (v.values.empty()) return std::nullopt;
  return static_cast<std::size_t>(to_number(v.values.front()));
}

// Looks at presence alone and ignores stored values, so a flag that was not given is false rather
// than missing.
bool ArgMatches::take_flag(std::string_view id) { return slot(id, ValueKind::Flag, false).present; }

// Does its own lookup and kind check instead of using slot, and does not test the arity. An
// argument without values gives an empty list.
std::vector<std::string> ArgMatches::take_list(std::string_view id) {
  ArgValue* v = find(id);
  if (v == nullptr) mismatch(id, "The argument is not defined for `" + std::string(command_.name()) + "`.");
  if (v->def.kind() != ValueKind::Text) {
    mismatch(id, "It is defined as a " + std::string(kind_name(v->def.kind())) + " and read as a list of text.");
  }
  return std::move(v->values);
}

void ArgMatches::set_subcommand(std::string name, std::unique_ptr<ArgMatches> matches) {
  subcommand_name_ = std::move(name);
  subcommand_ = std::move(matches);
}

std::pair<std::string, std::unique_ptr<ArgMatches>> ArgMatches::take_subcommand() {
  // The moved-from pointer is null, so has_subcommand() is false afterwards and the sub-command
  // can be taken once.
  return {std::move(subcommand_name_), std::move(subcommand_)};
}

void FieldReader::missing(std::string_view id) {
  // Keeps an error already recorded, so the report names the first missing field in reading order.
  if (!error_) error_ = missing_argument_error(id);
}

std::string FieldReader::text(std::string_view id) {
  // Once a field is missing, the matches are no longer read; the empty string is a placeholder
  // that done() discards in favour of the error.
  if (error_) return {};
  auto v = m_.take_text(id);
  if (!v) {
    missing(id);
    return {};
  }
  return std::move(*v);
}

std::optional<std::string> FieldReader::opt_text(std::string_view id) {
  if (error_) return std::nullopt;
  return m_.take_text(id);
}

std::optional<std::filesystem::path> FieldReader::opt_path(std::string_view id) {
  if (error_) return std::nullopt;
  return m_.take_path(id);
}

std::uint64_t FieldReader::u64(std::string_view id) {
  if (error_) return 0;
  auto v = m_.take_u64(id);
  if (!v) missing(id);
  // The 0 returned for a missing value is told apart from a given 0 only by the recorded error.
  return v.value_or(0);
}

std::uint32_t FieldReader::u32(std::string_view id) {
  if (error_) return 0;
  auto v = m_.take_u32(id);
  if (!v) missing(id);
  return v.value_or(0);
}

std::optional<std::uint32_t> FieldReader::opt_u32(std::string_view id) {
  // A nullopt here can mean "not given" or "an earlier field was missing"; error() distinguishes
  // them.
  if (error_) return std::nullopt;
  return m_.take_u32(id);
}

std::optional<std::uint64_t> FieldReader::opt_u64(std::string_view id) {
  if (error_) return std::nullopt;
  return m_.take_u64(id);
}

std::optional<std::size_t> FieldReader::opt_usize(std::string_view id) {
  if (error_) return std::nullopt;
  return m_.take_usize(id);
}

bool FieldReader::flag(std::string_view id) {
  if (error_) return false;
  return m_.take_flag(id);
}

std::vector<std::string> FieldReader::list(std::string_view id) {
  if (error_) return {};
  return m_.take_list(id);
}

}  // namespace kyt::cli
