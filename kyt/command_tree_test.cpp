// The definition table: the top-level commands, and conventions every
// command and help text keeps.
#include "kyt/command_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kyt/arg_parser.h"
#include "kyt/helpfmt.h"

namespace kyt::cli {
namespace {

// Pre-order walk: cmd is visited before its sub-commands, and these in array order. The path grows
// by one space and one name per level, so starting at "kyt" the run action of daemon is reported
// as "kyt daemon run". A command with no subcommands ends the recursion, so the tree must hold no
// cycle and no null entry.
void each_command(const CommandDef& cmd, const std::string& path,
                  const std::function<void(const CommandDef&, const std::string&)>& visit) {
  visit(cmd, path);
  for (const CommandDef* sub : cmd.subcommands) each_command(*sub, path + " " + std::string(sub->name), visit);
}

TEST(CommandTree, TopLevelCommandsInOrder) {
  struct Top {
    std::string_view name;
    SubMode mode;
    bool hidden;
  };
  // Rows are compared by index, so a new or moved top-level command needs its row at the same
  // position as in kTopLevel.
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
  const CommandDef& root = cli_root();
  // ASSERT, not EXPECT: a size mismatch must end the test here, since the loop below indexes both
  // lists with one counter.
  ASSERT_EQ(root.subcommands.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(root.subcommands[i]->name, expected[i].name);
    EXPECT_EQ(root.subcommands[i]->sub_mode, expected[i].mode) << expected[i].name;
    EXPECT_EQ(root.subcommands[i]->hidden, expected[i].hidden) << expected[i].name;
  }
  // Same eight names as kAgentCommands in commands_root.cpp; the order differs, which is harmless
  // because the lookup is a plain search.
  for (std::string_view agent : {"api", "ring", "send", "ready", "shell", "how-to", "whoami", "endpoint"}) {
    EXPECT_TRUE(is_agent_command(agent)) << agent;
  }
  // "help" is listed here though it is absent from the table above, because its definition lives
  // outside the root's subcommands.
  for (std::string_view user : {"subnet", "rc", "grant", "adapter", "notif", "update", "daemon", "help"}) {
    EXPECT_FALSE(is_agent_command(user)) << user;
  }
}

TEST(CommandTree, LongHelpRepeatsTheOneLineHelp) {
  each_command(cli_root(), "kyt", [](const CommandDef& cmd, const std::string& path) {
    // A long text is optional; send and the hidden kyt have none and are skipped.
    if (cmd.long_about.empty()) return;
    // This is why an about text carries no final period: the long form adds it, followed by a
    // blank line.
    std::string head = std::string(cmd.about) + ".\n\n";
    // substr clamps its count, so a long text shorter than the head fails the comparison instead
    // of throwing.
    EXPECT_EQ(cmd.long_about.substr(0, head.size()), head) << path;
    // Strictly greater, so a long text that only repeats the one-line help fails too.
    EXPECT_GT(cmd.long_about.size(), head.size()) << path;
  });
}

// Every marker in a help text is closed, so the plain rendering shows none.
TEST(CommandTree, HelpMarkupIsBalanced) {
  auto check = [](std::string_view text, const std::string& where) {
    std::string plain = render_help_markdown(text, false);
    EXPECT_EQ(plain.find('`'), std::string::npos) << where << ": " << plain;
    EXPECT_EQ(plain.find("**"), std::string::npos) << where << ": " << plain;
  };
  each_command(cli_root(), "kyt", [&check](const CommandDef& cmd, const std::string& path) {
    check(cmd.about, path);
    check(cmd.long_about, path);
    for (const ArgDef& arg : cmd.args) check(arg.help, path + " " + std::string(arg.id));
  });
}

TEST(CommandTree, ArgumentsAreWellFormed) {
  each_command(cli_root(), "kyt", [](const CommandDef& cmd, const std::string& path) {
    // Fresh sets for each command: `target` may appear in both send and ring, but not twice in one
    // of them.
    std::set<std::string_view> ids;
    std::set<std::string> long_names;
    bool optional_positional_seen = false;
    bool list_positional_seen = false;
    for (const ArgDef& arg : cmd.args) {
      EXPECT_TRUE(ids.insert(arg.id).second) << path << ": id " << arg.id << " twice";
      if (!arg.positional) {
        EXPECT_TRUE(long_names.insert(long_flag_text(arg)).second) << path << ": " << long_flag_text(arg);
        EXPECT_NE(long_flag_text(arg), "--help") << path;
        // Flags and options are held to Arity::One; only a positional may take a list.
        EXPECT_EQ(arg.arity, Arity::One) << path << " " << arg.id;
      } else {
        // A list can absorb the remaining words, so a positional after it would have no clear
        // share of them.
        EXPECT_FALSE(list_positional_seen) << path << ": positional after a list";
        // With an optional before a required positional, a single word could belong to either.
        // Both markers are updated after these checks, so an argument is never tested against
        // itself.
        EXPECT_FALSE(arg.required && optional_positional_seen) << path << ": required after optional";
        optional_positional_seen |= !arg.required;
        list_positional_seen |= arg.arity != Arity::One;
      }
      // Conflicts name ids such as idle_only, not flag spellings, and must refer to an argument of
      // the same command. Whether the other side lists the conflict as well is not checked.
      for (std::string_view other : arg.conflicts) {
        bool found = false;
        for (const ArgDef& a : cmd.args) found |= a.id == other;
        EXPECT_TRUE(found) << path << ": " << arg.id << " conflicts with unknown " << other;
      }
    }
    // Beside sub-commands, a first word could be read either as a value or as a sub-command name.
    if (!cmd.subcommands.empty()) {
      for (const ArgDef& arg : cmd.args) EXPECT_FALSE(arg.positional) << path << ": positional beside sub-commands";
    }
  });
}

}  // namespace
}  // namespace kyt::cli
