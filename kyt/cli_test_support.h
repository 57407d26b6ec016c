#pragma once
// Helpers for the in-process tests of the command-line grammar.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt/arg_parser.h"
#include "kyt/command_table.h"
#include "kyt/command_tree.h"
#include "kyt/dispatch.h"

namespace kyt::cli::test {

// Parses `args` against the real tree; fails the test (and returns nothing)
// when the line does not parse.
inline std::optional<ArgMatches> parse_ok(const std::vector<std::string_view>& args) {
  ParseOutcome outcome = parse_command_line(cli_root(), args);
  if (auto* e = std::get_if<UsageError>(&outcome)) {
    ADD_FAILURE() << "unexpected usage error: " << e->message;
    return std::nullopt;
  }
  if (!std::holds_alternative<ArgMatches>(outcome)) {
    ADD_FAILURE() << "parse gave a help or version request";
    return std::nullopt;
  }
  return std::move(std::get<ArgMatches>(outcome));
}

// The global --json flag of a line that parses.
inline bool json_flag(const std::vector<std::string_view>& args) {
  auto root = parse_ok(args);
  return root && root->take_flag("json");
}

// The command that runs for a line that parses (the root for none).
inline std::optional<Command> runner(const std::vector<std::string_view>& args) {
  auto root = parse_ok(args);
  if (!root) return std::nullopt;
  return find_runner(*root).path.back();
}

// The record `Record` read at the level of the command that runs for `args`;
// fails the test when the line does not parse or the record cannot be read.
template <class Record>
Record record(const std::vector<std::string_view>& args) {
  auto root = parse_ok(args);
  if (!root) return Record{};
  auto read = Record::from_arg_matches(*find_runner(*root).matches);
  if (!read) {
    ADD_FAILURE() << "extraction failed: " << read.error().message;
    return Record{};
  }
  return std::move(*read);
}

// True when `group` has a sub-command named exactly `word`.
inline bool has_subcommand(Command group, std::string_view word) {
  for (Command sub : group.subcommands()) {
    if (sub.name() == word) return true;
  }
  return false;
}

// The usage error message of `args`, or "" when the line is not a usage
// error.
inline std::string usage_error(const std::vector<std::string_view>& args) {
  ParseOutcome outcome = parse_command_line(cli_root(), args);
  if (auto* e = std::get_if<UsageError>(&outcome)) return e->message.empty() ? "?" : e->message;
  return "";
}

// The command names of a help request ("kyt grant"), or "" when `args` is not
// one; `long_form` receives its form.
inline std::string help_request(const std::vector<std::string_view>& args, bool* long_form = nullptr) {
  ParseOutcome outcome = parse_command_line(cli_root(), args);
  auto* h = std::get_if<HelpRequest>(&outcome);
  if (h == nullptr) return "";
  if (long_form != nullptr) *long_form = h->long_form;
  std::string out;
  for (Command c : h->path) out += (out.empty() ? "" : " ") + std::string(c.name());
  return out;
}

// The alternative `T` of `v`, failing the test (and returning a default) when
// another one is held.
template <class T, class V>
T expect_alt(const V& v) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  ADD_FAILURE() << "variant holds alternative " << v.index();
  return T{};
}

}  // namespace kyt::cli::test
