// The command table: the top-level commands, conventions every command and
// help text keeps, and the reading of parse results into the records the
// handlers receive (the three reading errors, the defect check, and that
// every definition's ids match what its command reads).
#include "kyt/command_table.h"
#include "kyt/command_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <set>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt/arg_parser.h"
#include "kyt/dispatch.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

// Walks the tree parent first: `visit` sees a command before its sub-commands. `path` is rebuilt
// on the way down by adding a space and the name, so the text for `allow` under `access` under
// `endpoint` is "kyt endpoint access allow". The tests use it only to label failures.
void each_command(Command cmd, const std::string& path,
                  const std::function<void(Command, const std::string&)>& visit) {
  visit(cmd, path);
  // name() yields a string_view, which has no operator+ with a std::string, hence the explicit
  // conversion.
  for (Command sub : cmd.subcommands()) each_command(sub, path + " " + std::string(sub.name()), visit);
}

// Compares by index, so the order counts as much as the content. A new, moved or renamed top-level
// command needs the same change in `expected`, and a change of its mode or hidden flag does too.
TEST(CommandTree, TopLevelCommandsInOrder) {
  struct Top {
    std::string_view name;
    SubMode mode;
    bool hidden;
  };
  const std::vector<Top> expected = {
      {"send", SubMode::None, false},       {"ring", SubMode::None, false},
      {"ready", SubMode::None, false},      {"whoami", SubMode::None, false},
      {"subnet", SubMode::Optional, false}, {"how-to", SubMode::None, false},
      {"endpoint", SubMode::Optional, false}, {"rc", SubMode::None, false},
      {"grant", SubMode::Required, false},  {"adapter", SubMode::Required, false},
      {"shell", SubMode::Required, false},  {"notif", SubMode::Required, false},
      {"update", SubMode::Required, false}, {"api", SubMode::Required, false},
      {"daemon", SubMode::Optional, false}, {"kyt", SubMode::None, true},
      {"spool-audit", SubMode::None, true},
  };
  Command root = cli_root();
  // ASSERT and not EXPECT: the loop below indexes both lists with one counter, so it may only run
  // when their lengths agree.
  ASSERT_EQ(root.subcommands().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(root.subcommands()[i].name(), expected[i].name);
    EXPECT_EQ(root.subcommands()[i].sub_mode(), expected[i].mode) << expected[i].name;
    EXPECT_EQ(root.subcommands()[i].hidden(), expected[i].hidden) << expected[i].name;
  }
  // The two lists cover the visible commands once each. The hidden `kyt` and `spool-audit` stand
  // in neither, so this test leaves their classification open.
  for (std::string_view agent : {"api", "ring", "send", "ready", "shell", "how-to", "whoami", "endpoint"}) {
    EXPECT_TRUE(is_agent_command(agent)) << agent;
  }
  // `help` is not in `expected`, as it is the parser's own command and not a child of the root,
  // but it still has to count as a user command.
  for (std::string_view user : {"subnet", "rc", "grant", "adapter", "notif", "update", "daemon", "help"}) {
    EXPECT_FALSE(is_agent_command(user)) << user;
  }
}

// The flat table the program reads says what the declarative tree says, for
// every command and argument, texts byte for byte.
void expect_same(const CommandDef& def, Command cmd, const std::string& path) {
  EXPECT_EQ(cmd.name(), def.name) << path;
  EXPECT_EQ(cmd.about(), def.about) << path;
  EXPECT_EQ(cmd.long_about(), def.long_about) << path;
  EXPECT_EQ(cmd.sub_mode(), def.sub_mode) << path;
  EXPECT_EQ(cmd.hidden(), def.hidden) << path;
  // Compares function pointers, so two commands with equal texts but swapped handlers still fail
  // here.
  EXPECT_EQ(cmd.run(), def.run) << path;
  // A failed ASSERT returns from this call only. The rest of this command and everything below it
  // is skipped, while the caller's loop goes on to its siblings.
  ASSERT_EQ(cmd.args().size(), def.args.size()) << path;
  for (std::size_t i = 0; i < def.args.size(); ++i) {
    const ArgDef& a = def.args[i];
    Arg b = cmd.args()[i];
    // The argument id is added to the path, as one command has many arguments and the bare values
    // would not tell which one differs.
    const std::string where = path + " " + std::string(a.id);
    EXPECT_EQ(b.id(), a.id) << where;
    EXPECT_EQ(b.help(), a.help) << where;
    EXPECT_EQ(b.kind(), a.kind) << where;
    EXPECT_EQ(b.positional(), a.positional) << where;
    EXPECT_EQ(b.required(), a.required) << where;
    EXPECT_EQ(b.hidden(), a.hidden) << where;
    EXPECT_EQ(b.global(), a.global) << where;
    EXPECT_EQ(b.has_default(), a.has_default) << where;
    EXPECT_EQ(b.arity(), a.arity) << where;
    EXPECT_EQ(b.long_name(), a.long_name) << where;
    EXPECT_EQ(b.value_name(), a.value_name) << where;
    EXPECT_EQ(b.alias(), a.alias) << where;
    EXPECT_EQ(b.default_value(), a.default_value) << where;
    // Both sides are copied into vectors so that they compare element by element, order included,
    // and a failure prints the whole lists.
    EXPECT_EQ(std::vector<std::string_view>(b.possible_values().begin(), b.possible_values().end()),
              std::vector<std::string_view>(a.possible_values.begin(), a.possible_values.end()))
        << where;
    EXPECT_EQ(std::vector<std::string_view>(b.conflicts().begin(), b.conflicts().end()),
              std::vector<std::string_view>(a.conflicts.begin(), a.conflicts.end()))
        << where;
  }
  // Guards the recursion below in the same way as the argument count: both lists are indexed with
  // `i`.
  ASSERT_EQ(cmd.subcommands().size(), def.subcommands.size()) << path;
  for (std::size_t i = 0; i < def.subcommands.size(); ++i) {
    // The definition holds pointers to its sub-commands and the table hands out handles, so one
    // side is dereferenced. The label uses the definition's name, which stays right even if the
    // table's name is the wrong one.
    expect_same(*def.subcommands[i], cmd.subcommands()[i], path + " " + std::string(def.subcommands[i]->name));
  }
}

TEST(CommandTree, FlatTableMatchesTheDeclarativeTree) {
  // Two starting points are needed because `help` hangs under no command in the tree, so a walk
  // from the root does not reach it.
  expect_same(kRootCommand, cli_root(), "kyt");
  expect_same(kHelpCommand, help_subcommand(), "help");
  // Checks that command_of gives the handle of the very definition it is asked for, once for a
  // top-level command and once for one out of a group's entries.
  EXPECT_EQ(command_of<kSendCommand>().name(), "send");
  EXPECT_EQ(command_of<kEndpointDescriptionCommand>().about(), kEndpointDescriptionCommand.about);
}

// Rule for help texts: a long text starts with the one-line text, a period and an empty line, and
// then says more. For `ready` the head is "Become reachable: register the perch and listen
// (blocks).\n\n". A one-line text that has a long form therefore carries no period of its own, or
// the long form would need two.
TEST(CommandTree, LongHelpRepeatsTheOneLineHelp) {
  each_command(cli_root(), "kyt", [](Command cmd, const std::string& path) {
    if (cmd.long_about().empty()) return;
    std::string head = std::string(cmd.about()) + ".\n\n";
    // substr stops at the end of the text, so a long text shorter than the head fails the
    // comparison instead of throwing.
    EXPECT_EQ(cmd.long_about().substr(0, head.size()), head) << path;
    EXPECT_GT(cmd.long_about().size(), head.size()) << path;
  });
}

// Every marker in a help text is closed, so the plain rendering shows none.
TEST(CommandTree, HelpMarkupIsBalanced) {
  // An odd backtick or `**` has no partner to be rendered with and is left in the output, which is
  // what the two searches look for. The rendered text goes into the failure message to show where
  // it stands.
  auto check = [](std::string_view text, const std::string& where) {
    std::string plain = render_help_markdown(text, false);
    EXPECT_EQ(plain.find('`'), std::string::npos) << where << ": " << plain;
    EXPECT_EQ(plain.find("**"), std::string::npos) << where << ": " << plain;
  };
  each_command(cli_root(), "kyt", [&check](Command cmd, const std::string& path) {
    check(cmd.about(), path);
    check(cmd.long_about(), path);
    for (Arg arg : cmd.args()) check(arg.help(), path + " " + std::string(arg.id()));
  });
}

// Checks the rules a definition must keep for its command line to have one reading. The sets and
// flags inside start afresh for each command, so two commands may use the same id.
TEST(CommandTree, ArgumentsAreWellFormed) {
  each_command(cli_root(), "kyt", [](Command cmd, const std::string& path) {
    std::set<std::string_view> ids;
    std::set<std::string> long_names;
    bool optional_positional_seen = false;
    bool list_positional_seen = false;
    for (Arg arg : cmd.args()) {
      // insert() reports false for an id that is already there. Ids must differ within a command
      // because the parsed values are looked up by id.
      EXPECT_TRUE(ids.insert(arg.id()).second) << path << ": id " << arg.id() << " twice";
      if (!arg.positional()) {
        EXPECT_TRUE(long_names.insert(long_flag_text(arg)).second) << path << ": " << long_flag_text(arg);
        // `--help` belongs to the parser, so no command may define it.
        EXPECT_NE(long_flag_text(arg), "--help") << path;
        // Only positionals may collect several values; a flag or option keeps the arity One.
        EXPECT_EQ(arg.arity(), Arity::One) << path << " " << arg.id();
      } else {
        // A list takes the words that follow, so nothing positional can come after it. Likewise,
        // with an optional positional before a required one, a single word could belong to either.
        EXPECT_FALSE(list_positional_seen) << path << ": positional after a list";
        EXPECT_FALSE(arg.required() && optional_positional_seen) << path << ": required after optional";
        // Updated after the checks, so an argument is compared with those before it and not with
        // itself. With [id] then <name>, `id` sets the flag and `name` fails.
        optional_positional_seen |= !arg.required();
        list_positional_seen |= arg.arity() != Arity::One;
      }
      // Conflicts are given as ids, not as flag spellings. A mistyped one would match no argument
      // and the conflict would have no effect, so each must name an argument of this same command.
      for (std::string_view other : arg.conflicts()) {
        bool found = false;
        for (Arg a : cmd.args()) found |= a.id() == other;
        EXPECT_TRUE(found) << path << ": " << arg.id() << " conflicts with unknown " << other;
      }
    }
    // A command with sub-commands takes no positionals, since a bare word could then be either a
    // value or a sub-command's name. Flags such as the root's `--json` are allowed.
    if (!cmd.subcommands().empty()) {
      for (Arg arg : cmd.args()) EXPECT_FALSE(arg.positional()) << path << ": positional beside sub-commands";
    }
  });
}

// True when every command line that ends at `cmd` or below it has a run of
// its own level or below.
bool runs_alone(Command cmd) {
  // A run at this level is enough, whatever the sub-commands have, because they can fall back to
  // it.
  if (cmd.run() != nullptr) return true;
  // A leaf without a run ends here. Without this line the loop below would have nothing to check
  // and the result would be true.
  if (cmd.subcommands().empty()) return false;
  for (Command sub : cmd.subcommands()) {
    if (!runs_alone(sub)) return false;
  }
  return true;
}

// A group either lets each sub-command run on its own or runs them all
// itself, never a mix: a sub-command whose run is missing would otherwise
// fall back silently to its group's bare view.
TEST(CommandTree, EachGroupRunsItsSubcommandsOneWay) {
  // The root needs its own run for the bare `kyt`, which the check below does not demand when all
  // its sub-commands run alone.
  EXPECT_NE(cli_root().run(), nullptr);
  each_command(cli_root(), "kyt", [](Command cmd, const std::string& path) {
    if (cmd.subcommands().empty()) return;
    std::size_t alone = 0;
    // Counts the sub-commands that need no help from this group. With three of them, 3 passes at
    // once, 0 passes if the group has a run, and 1 or 2 fails.
    for (Command sub : cmd.subcommands()) alone += runs_alone(sub) ? 1 : 0;
    if (alone == cmd.subcommands().size()) return;
    EXPECT_EQ(alone, 0u) << path << ": some sub-commands run on their own, the others fall back to the group";
    EXPECT_NE(cmd.run(), nullptr) << path << ": nothing runs its sub-commands";
  });
}

Command find_sub(Command parent, std::string_view name) {
  for (Command sub : parent.subcommands()) {
    if (sub.name() == name) return sub;
  }
  // Records the failure but still has to return a handle, so the test goes on with the parent and
  // fails with this message on record.
  ADD_FAILURE() << "no sub-command " << name;
  return parent;
}

// The matches are built by hand and not parsed, so the records' own checks are tested without the
// parser in front of them.
TEST(ActionRecords, ExtractionErrors) {
  // No sub-command at all.
  ArgMatches grant(command_of<kGrantCommand>());
  auto missing = GrantAction::from_arg_matches(grant);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CliErrorKind::MissingSubcommand);
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  // A word that is none of the record's.
  ArgMatches grant_purge(command_of<kGrantCommand>());
  // `purge` has no definition to build matches from, so those of `list` fill the place; the name
  // passed beside them is what gets refused.
  grant_purge.set_subcommand("purge", std::make_unique<ArgMatches>(find_sub(command_of<kGrantCommand>(), "list")));
  auto unknown = GrantAction::from_arg_matches(grant_purge);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, CliErrorKind::InvalidSubcommand);
  EXPECT_EQ(unknown.error().message, "the subcommand 'purge' wasn't recognized");

  // The first absent required field in declaration order is reported.
  ArgMatches shell(command_of<kShellCommand>());
  auto drive = std::make_unique<ArgMatches>(find_sub(command_of<kShellCommand>(), "drive"));
  // Fills only `payload`, so the error has to name `shell_ref`, the field still missing.
  drive->find("payload")->values = {"blob"};
  shell.set_subcommand("drive", std::move(drive));
  auto absent = ShellAction::from_arg_matches(shell);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, CliErrorKind::MissingRequiredArgument);
  EXPECT_EQ(absent.error().message, "the following required argument was not provided: shell_ref");

  // A nested `access` without its action.
  ArgMatches access_level(find_sub(command_of<kEndpointCommand>(), "access"));
  // AccessAction reads the matches of the `access` level directly, which shows that a nested
  // record reports the missing word just as a top-level one does.
  auto access = AccessAction::from_arg_matches(access_level);
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().message, "a subcommand is required but one was not provided");
}

// Asking for an id that is not defined, or with a type other than the defined one, is a
// programming mistake and not bad input. It throws FatalError, unlike the reading errors above,
// which are returned.
TEST(ActionRecords, ReadingWithTheWrongKindIsADefect) {
  ArgMatches ring(command_of<kRingCommand>());
  EXPECT_THROW(ring.take_text("timeout"), FatalError);
  EXPECT_THROW(ring.take_flag("target"), FatalError);
  EXPECT_THROW(ring.take_text("no_such_id"), FatalError);
  try {
    // `timeout` is defined as U64, so even the narrower u32 is refused, although its default of 60
    // would fit. FAIL() is reached only when nothing was thrown.
    ring.take_u32("timeout");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Mismatch between definition and access of `timeout`. "))
        << e.what();
  }
}

// A command line that gives every argument of the last command of `path`
// (leaving out the second of each conflicting pair).
std::vector<std::string> full_line(const std::vector<Command>& path) {
  std::vector<std::string> words;
  // Starts at 1 because path[0] is the root, whose name is not part of the arguments.
  for (std::size_t i = 1; i < path.size(); ++i) words.emplace_back(path[i].name());
  std::vector<std::string_view> chosen;
  // Looks only at the conflicts of the argument at hand against those already chosen, so the later
  // one of a pair must name the earlier. For `send`, idle_only is chosen and active_only dropped,
  // then prefer_native is chosen and force_native dropped.
  auto excluded = [&chosen](Arg arg) {
    for (std::string_view c : chosen) {
      for (std::string_view other : arg.conflicts()) {
        if (other == c) return true;
      }
    }
    return false;
  };
  // Picks a value the argument's kind accepts: the first of a fixed list, "v" for text and paths,
  // and "+1" for the rest, which also tries a number with a leading plus sign.
  auto value_of = [](Arg arg) -> std::string {
    if (!arg.possible_values().empty()) return std::string(arg.possible_values().front());
    return arg.kind() == ValueKind::Text || arg.kind() == ValueKind::Path ? "v" : "+1";
  };
  // Positionals are held back and put after all flags and options. `ring` thus becomes: ring
  // --from v --timeout +1 v.
  std::vector<std::string> positionals;
  for (Arg arg : path.back().args()) {
    if (excluded(arg)) continue;
    chosen.push_back(arg.id());
    if (arg.positional()) {
      positionals.push_back(value_of(arg));
    } else {
      words.push_back(long_flag_text(arg));
      if (arg.kind() != ValueKind::Flag) words.push_back(value_of(arg));
    }
  }
  words.insert(words.end(), positionals.begin(), positionals.end());
  return words;
}

// Visits the paths where a command line may end: leaves, and groups whose sub-command is optional,
// the bare root among them. `path` is one shared vector, pushed and popped around each step, so
// `visit` must leave it as it was.
void walk(std::vector<Command>& path, const std::function<void(std::vector<Command>&)>& visit) {
  if (path.back().subcommands().empty() || path.back().sub_mode() == SubMode::Optional) visit(path);
  for (Command sub : path.back().subcommands()) {
    path.push_back(sub);
    walk(path, visit);
    path.pop_back();
  }
}

// Runs `args` with an empty handler set, its output sent to a scratch file.
int run_quietly(const std::vector<std::string_view>& args) {
  kyt::testing::TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps copies of the real stdout and stderr, the only way back once descriptors 1 and 2 point
  // to the file.
  int saved_out = ::dup(1);
  int saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  int code = -1;
  // An exception is held until both descriptors are restored. If it left at once, the output of
  // the test run itself would go on into the scratch file.
  std::exception_ptr error;
  try {
    code = run_cli(args, CommandHandlers{});
  } catch (...) {
    error = std::current_exception();
  }
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  if (error) std::rethrow_exception(error);
  return code;
}

TEST(ActionRecords, EveryDefinedArgumentReachesItsRecord) {
  std::vector<Command> path{cli_root()};
  // Guards against a walk that passes because it visited too little: one known line three levels
  // deep must turn up.
  bool reached_nested = false;
  walk(path, [&reached_nested](std::vector<Command>& p) {
    std::vector<std::string> words = full_line(p);
    // These are views into `words`, which therefore has to stay alive and unchanged until both the
    // parse and the run are done.
    std::vector<std::string_view> args(words.begin(), words.end());
    std::string line;
    for (const std::string& w : words) line += " " + w;
    SCOPED_TRACE("kyt" + line);
    // Parsed once here on its own, so that a refused line shows the parser's message; run_cli gets
    // the same words again below.
    ParseOutcome outcome = parse_command_line(cli_root(), args);
    auto* matches = std::get_if<ArgMatches>(&outcome);
    ASSERT_NE(matches, nullptr) << (std::holds_alternative<UsageError>(outcome)
                                        ? std::get<UsageError>(outcome).message
                                        : std::string("a help request"));
    // With no handler set, every command reads its record and then says it
    // is not available; a record that cannot be read is exit code 2.
    EXPECT_NO_THROW({
      int code = run_quietly(args);
      EXPECT_NE(code, 2);
    });
    // `line` starts with a space because one is put before each word. The two "v" are the
    // positionals of `allow`.
    if (line == " endpoint access allow v v") reached_nested = true;
  });
  EXPECT_TRUE(reached_nested);
}

}  // namespace
}  // namespace kyt::cli
