// Turning parse results into action records: the three extraction errors,
// the defect check, and that every definition's ids match what extraction
// reads.
#include "kyt/action_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "kyt/cli_output.h"
#include "kyt/cli_test_support.h"

namespace kyt::cli {
namespace {

// ADD_FAILURE marks the test as failed but does not stop it, so the parent is returned to keep the
// reference valid for the caller.
const CommandDef& find_sub(const CommandDef& parent, std::string_view name) {
  for (const CommandDef* sub : parent.subcommands) {
    if (sub->name == name) return *sub;
  }
  ADD_FAILURE() << "no sub-command " << name;
  return parent;
}

// The parse results are put together by hand, so each error can be provoked without going through
// the parser.
TEST(ActionRecords, ExtractionErrors) {
  // No sub-command at all.
  ArgMatches grant(kGrantCommand);
  auto missing = GrantAction::from_arg_matches(grant);
  // ASSERT and not EXPECT: the lines below call error(), which is undefined when the expected
  // holds a value.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CliErrorKind::MissingSubcommand);
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  // A word that is none of the record's.
  ArgMatches notif(kNotifCommand);
  // The word and its matches are set separately, so the unknown word `purge` can be paired with
  // the matches of `list`. The error has to come from the word alone.
  notif.set_subcommand("purge", std::make_unique<ArgMatches>(find_sub(kNotifCommand, "list")));
  auto unknown = NotifAction::from_arg_matches(notif);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, CliErrorKind::InvalidSubcommand);
  EXPECT_EQ(unknown.error().message, "the subcommand 'purge' wasn't recognized");

  // The first absent required field in declaration order is reported.
  ArgMatches shell(kShellCommand);
  auto drive = std::make_unique<ArgMatches>(find_sub(kShellCommand, "drive"));
  // Only the last of the three required fields is filled. Both shell_ref and drive_type are
  // absent, and the message has to name shell_ref, which is declared first.
  drive->find("payload")->values = {"blob"};
  shell.set_subcommand("drive", std::move(drive));
  auto absent = ShellAction::from_arg_matches(shell);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, CliErrorKind::MissingRequiredArgument);
  EXPECT_EQ(absent.error().message, "the following required argument was not provided: shell_ref");

  // A nested `access` without its action.
  ArgMatches endpoint(kEndpointCommand);
  // The endpoint level does have its sub-command, so the error expected below can only come from
  // reading the nested AccessAction and must pass up through EndpointAction.
  endpoint.set_subcommand("access", std::make_unique<ArgMatches>(find_sub(kEndpointCommand, "access")));
  auto access = EndpointAction::from_arg_matches(endpoint);
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().message, "a subcommand is required but one was not provided");
}

// Reading an argument as the wrong kind, or by an id the definition lacks, is a mistake in the
// program and not in the user's input, so it throws FatalError and does not come back as a
// CliError.
TEST(ActionRecords, ReadingWithTheWrongKindIsADefect) {
  ArgMatches ring(kRingCommand);
  EXPECT_THROW(ring.take_text("timeout"), FatalError);
  EXPECT_THROW(ring.take_flag("target"), FatalError);
  EXPECT_THROW(ring.take_text("no_such_id"), FatalError);
  try {
    // EXPECT_THROW would hide the message, so this case catches by hand; FAIL() covers the case
    // where nothing is thrown.
    ring.take_u32("timeout");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Mismatch between definition and access of `timeout`. "))
        << e.what();
  }
}

// A command line that gives every argument of the last command of `path`
// (leaving out the second of each conflicting pair).
std::vector<std::string> full_line(const std::vector<const CommandDef*>& path) {
  std::vector<std::string> words;
  // Starts at 1 because path[0] is the root, whose name is not part of the parsed words.
  for (std::size_t i = 1; i < path.size(); ++i) words.emplace_back(path[i]->name);
  std::vector<std::string_view> chosen;
  // Looks only in the conflict list of the argument at hand, so a pair is noticed when the later
  // one names the earlier. For `adapter add`, `gh` is chosen first and `https`, which lists it, is
  // left out.
  auto excluded = [&chosen](const ArgDef& arg) {
    for (std::string_view c : chosen) {
      for (std::string_view other : arg.conflicts) {
        if (other == c) return true;
      }
    }
    return false;
  };
  // The first allowed value wins; otherwise texts and paths get "v" and the other kinds "+1".
  auto value_of = [](const ArgDef& arg) -> std::string {
    if (!arg.possible_values.empty()) return std::string(arg.possible_values.front());
    return arg.kind == ValueKind::Text || arg.kind == ValueKind::Path ? "v" : "+1";
  };
  std::vector<std::string> positionals;
  for (const ArgDef& arg : path.back()->args) {
    if (excluded(arg)) continue;
    chosen.push_back(arg.id);
    if (arg.positional) {
      positionals.push_back(value_of(arg));
    } else {
      words.push_back(long_flag_text(arg));
      if (arg.kind != ValueKind::Flag) words.push_back(value_of(arg));
    }
  }
  // Positionals go after all the options, in definition order, which is how they are matched to
  // their ids.
  words.insert(words.end(), positionals.begin(), positionals.end());
  return words;
}

// Visits the commands that can end a line: those without sub-commands and those whose sub-command
// is optional. `path` is one shared vector, pushed and popped around each call, so `visit` must
// leave it as it found it.
void walk(std::vector<const CommandDef*>& path, const std::function<void(std::vector<const CommandDef*>&)>& visit) {
  if (path.back()->subcommands.empty() || path.back()->sub_mode == SubMode::Optional) visit(path);
  for (const CommandDef* sub : path.back()->subcommands) {
    path.push_back(sub);
    walk(path, visit);
    path.pop_back();
  }
}

TEST(ActionRecords, EveryDefinedArgumentReachesItsRecord) {
  std::vector<const CommandDef*> path{&cli_root()};
  bool reached_nested = false;
  walk(path, [&reached_nested](std::vector<const CommandDef*>& p) {
    std::vector<std::string> words = full_line(p);
    // These views point into `words`, which must stay alive and unchanged while they are in use.
    std::vector<std::string_view> args(words.begin(), words.end());
    std::string line;
    for (const std::string& w : words) line += " " + w;
    SCOPED_TRACE("kyt" + line);
    ParseOutcome outcome = parse_command_line(cli_root(), args);
    auto* matches = std::get_if<ArgMatches>(&outcome);
    // Inside the lambda ASSERT leaves only this visit, so the walk goes on and reports the other
    // commands too.
    ASSERT_NE(matches, nullptr) << (std::holds_alternative<UsageError>(outcome)
                                        ? std::get<UsageError>(outcome).message
                                        : std::string("a help request"));
    // An id or kind that differs between definition and reader throws FatalError; caught here, it
    // fails under the traced command line and does not end the walk.
    EXPECT_NO_THROW({
      auto cli = Cli::from_arg_matches(*matches);
      EXPECT_TRUE(cli) << (cli ? "" : cli.error().message);
    });
    // The leading space comes from how `line` is built. This guards against a walk that stops
    // short: the two `v` are the endpoint and node of a command three levels deep.
    if (line == " endpoint access allow v v") reached_nested = true;
  });
  EXPECT_TRUE(reached_nested);
}

}  // namespace
}  // namespace kyt::cli
