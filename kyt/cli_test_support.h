#pragma once
// Helpers for the in-process tests of the command-line grammar.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt/arg_parser.h"
#include "kyt/cli_args.h"
#include "kyt/command_tree.h"

namespace kyt::cli::test {

// Parses `args` against the real tree and builds the Cli record; fails the
// test when the line does not parse.
inline Cli parse_ok(const std::vector<std::string_view>& args) {
  ParseOutcome outcome = parse_command_line(cli_root(), args);
  if (auto* e = std::get_if<UsageError>(&outcome)) {
    ADD_FAILURE() << "unexpected usage error: " << e->message;
    return {};
  }
  if (!std::holds_alternative<ArgMatches>(outcome)) {
    ADD_FAILURE() << "parse gave a help or version request";
    return {};
  }
  auto cli = Cli::from_arg_matches(std::get<ArgMatches>(outcome));
  if (!cli) {
    ADD_FAILURE() << "extraction failed: " << cli.error().message;
    return {};
  }
  return std::move(*cli);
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
  for (const CommandDef* c : h->path) out += (out.empty() ? "" : " ") + std::string(c->name);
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
