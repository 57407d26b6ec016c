// The grammar of the whole command tree, parsed in-process into the records
// the handlers receive.
#include "kyt/cli_args.h"

#include <gtest/gtest.h>

#include "kyt/cli_test_support.h"

namespace kyt::cli {
namespace {

using test::expect_alt;
using test::help_request;
using test::parse_ok;
using test::usage_error;
using Args = std::vector<std::string_view>;

// Every line here is a usage error: exit 2 before any handler runs.
TEST(CliGrammar, UsageErrors) {
  // Many rows sit just beside a valid line. 18446744073709551616 is 2^64 and 4294967296 is 2^32,
  // each one more than its field can hold. Options that exclude each other often appear in both
  // orders, because the conflict must not depend on which comes first. "--deferred" sets the same
  // field as "--active-only", so giving both is an error like a repeat. An option name is not
  // taken as the value of the option before it, which is why "--from --idle-only" fails.
  const std::vector<Args> cases = {
      // root
      {"sned"},
      {"--bogus"},
      {"--json=1"},
      {"--json", "whoami", "--json"},
      {"whoami", "extra"},
      {"send", "-x"},
      {"send", "--version"},
      // send / ring / ready / rc / how-to / spool-audit
      {"send"},
      {"send", "bob", "carol"},
      {"send", "bob", "--from"},
      {"send", "bob", "--from", "--idle-only"},
      {"send", "bob", "--from", "a", "--from", "b"},
      {"send", "bob", "--idle-only", "--idle-only"},
      {"send", "bob", "--idle-only", "--deferred"},
      {"send", "bob", "--active-only", "--idle-only"},
      {"send", "bob", "--active-only", "--deferred"},
      {"send", "bob", "--prefer-native", "--force-native"},
      {"send", "bob", "--json-payload"},
      {"send", "bob", "--ephemeral=yes"},
      {"ring", "bob", "--timeout", "-5"},
      {"ring", "bob", "--timeout=-5"},
      {"ring", "bob", "--timeout", "5s"},
      {"ring", "bob", "--timeout", "+"},
      {"ring", "bob", "--timeout", ""},
      {"ring", "bob", "--timeout", "+-5"},
      {"ring", "bob", "--timeout", " 5"},
      {"ring", "bob", "--timeout", "18446744073709551616"},
      {"ring", "bob", "--timeout"},
      {"ready"},
      {"ready", "me", "--subnet"},
      {"rc"},
      {"rc", "bob", "--view", "--take"},
      {"rc", "bob", "--take", "--view"},
      {"how-to", "a", "b"},
      {"spool-audit"},
      // grant / notif / update / daemon
      {"grant", "add", "spawn-shell"},
      {"grant", "add", "a", "b", "c"},
      {"grant", "add", "a", "b", "--qualifier"},
      {"grant", "remove"},
      {"notif", "dismiss"},
      {"notif", "list", "--subnet"},
      {"update", "fetch", "--finish"},
      {"update", "apply", "--apply"},
      {"daemon", "restart"},
      {"daemon", "start", "--force"},
      {"daemon", "brain", "--generation", "-1"},
      {"daemon", "brain", "--generation", "seven"},
      {"daemon", "brain", "--start-reason"},
      {"daemon", "Status"},
      // shell
      {"shell", "spawn"},
      {"shell", "rename", "term-1"},
      {"shell", "drive", "term-1", "blob"},
      {"shell", "drive", "term-1", "--type", "cursor"},
      {"shell", "tunnel", "term-1"},
      {"shell", "teardown", "term-1", "--alias", "x"},
      {"shell", "teardown", "term-1", "extra"},
      {"shell", "relink", "term-1", "extra"},
      {"shell", "list", "extra"},
      {"shell", "send", "term-1", "hello", "world"},
      {"shell", "drive", "term-1", "--type", "a", "blob", "more"},
      {"shell", "tunnel", "term-1", "send", "more"},
      {"shell", "cmd", "--file", "f", "term-1"},
      {"shell", "cmd", "--alias", "x", "term-1", "op"},
      {"shell", "spawn", "ad", "--owner", "ep-a", "--owner", "ep-b"},
      {"shell", "cmd", "term-1", "--owner"},
      // subnet
      {"subnet", "create"},
      {"subnet", "leave"},
      {"subnet", "prune"},
      {"subnet", "detach"},
      {"subnet", "attach"},
      {"subnet", "revoke"},
      {"subnet", "revoke", "--force-rotate-seed"},
      {"subnet", "status", "--subnet", "x"},
      {"subnet", "join", "--subnet", "x"},
      {"subnet", "detach", "home", "--save=1"},
      {"subnet", "notify", "-x"},
      {"subnet", "create", "a", "b"},
      {"subnet", "bogus"},
      // adapter
      {"adapter", "add", "--release", "u/r", "--gh", "--https"},
      {"adapter", "add", "--https", "--gh"},
      {"adapter", "translate-proof", "myadapter"},
      {"adapter", "use", "--clear"},
      {"adapter", "list", "extra"},
      {"adapter", "update", "a", "b"},
      {"adapter", "set-string", "a:p", "hook.x"},
      {"adapter", "remove", "foo", "--force", "--force"},
      {"adapter", "add", "--tag", "1", "--tag", "2"},
      {"adapter", "remove"},
      {"adapter", "version"},
      {"adapter", "create-profile", "a"},
      {"adapter", "delete-profile", "a"},
      {"adapter", "get-string", "a"},
      {"adapter", "digest-proof"},
      {"adapter", "bogus"},
      // endpoint
      {"endpoint", "run", "--start", "--view"},
      {"endpoint", "run", "--view", "--start"},
      {"endpoint", "run", "--attach", "--start"},
      {"endpoint", "run", "--attach", "--view"},
      {"endpoint", "run", "--create", "--resume", "s"},
      {"endpoint", "run", "--resume", "s", "--create"},
      {"endpoint", "fork", "a", "b"},
      {"endpoint", "open"},
      {"endpoint", "access", "open"},
      {"endpoint", "stop"},
      {"endpoint", "suspend"},
      {"endpoint", "rename", "a"},
      {"endpoint", "digest", "x", "--last", "-1"},
      {"endpoint", "digest", "x", "--after", "18446744073709551616"},
      {"endpoint", "description", "show", "--id", "x"},
      {"endpoint", "description", "set"},
      {"endpoint", "access", "bogus"},
      {"endpoint", "List"},
      {"endpoint", "desc"},
      {"endpoint", "purge", "x", "--yes", "--yes"},
      // api
      {"api", "--adapter", "x"},
      {"api", "listen", "x", "--adapter", "a:b"},
      {"api", "seed", "--pid", "4294967296", "--session-id", "s"},
      {"api", "seed", "--pid", "abc", "--session-id", "s"},
      {"api", "seed", "--pid", "1"},
      {"api", "seed", "--pid", "1", "--session-id", "s", "--token", "t"},
      {"api", "state", "Busy", "x"},
      {"api", "state", "x", "busy"},
      {"api", "echo-gate", "arm", "x"},
      {"api", "boundary", "compact", "x"},
      {"api", "boundary", "wipe", "x", "--to-session-id", "s"},
      {"api", "emit", "x", "hello", "--link", "l"},
      {"api", "hint"},
      {"api", "capability", "x"},
      {"api", "drive-poll", "x"},
      {"api", "bogus"},
  };
  for (const Args& args : cases) {
    std::string line;
    // Rebuilds the command line for the failure message, since the rows carry no names. An empty
    // argument shows up there as two spaces in a row.
    for (auto a : args) line += " " + std::string(a);
    EXPECT_NE(usage_error(args), "") << "kyt" << line;
  }
}

TEST(CliGrammar, RootAndGlobalJson) {
  // An empty command line is valid, and the absent command is how a handler can tell it from the
  // word "kyt" tested below.
  Cli bare = parse_ok({});
  EXPECT_FALSE(bare.json);
  EXPECT_FALSE(bare.command.has_value());
  EXPECT_TRUE(parse_ok({"--json"}).json);

  // The flag is accepted before the command, between a group and its action, and at the end. For
  // "shell cmd" it has to come before the first word of the operation, because from there on
  // everything belongs to the operation.
  for (const Args& args : {Args{"--json", "daemon", "status"}, Args{"daemon", "status", "--json"},
                           Args{"daemon", "--json", "status"}, Args{"endpoint", "access", "list", "--json"},
                           Args{"api", "capability", "--json"}, Args{"shell", "cmd", "--json", "t", "op"}}) {
    EXPECT_TRUE(parse_ok(args).json) << args[0];
  }
  // "kyt" is also a command word of its own, with a record that has no fields.
  EXPECT_TRUE(std::holds_alternative<CliCommand::Kyt>(parse_ok({"kyt"}).command->command));
  EXPECT_TRUE(std::holds_alternative<CliCommand::Whoami>(parse_ok({"whoami"}).command->command));
}

TEST(CliGrammar, HelpAndVersionRequests) {
  bool long_form = false;
  // Groups that require an action show their help when given nothing of their own.
  for (std::string_view group : {"grant", "notif", "update", "adapter", "shell", "api"}) {
    // The returned text is the path of the command whose help was asked for. The global flag does
    // not count as an argument of the group, so adding it on either side still ends in the help.
    // The groups "daemon", "subnet" and "endpoint" differ: given alone they parse, with no action.
    EXPECT_EQ(help_request({group}, &long_form), "kyt " + std::string(group));
    EXPECT_FALSE(long_form);
    EXPECT_EQ(help_request({"--json", group}), "kyt " + std::string(group));
    EXPECT_EQ(help_request({group, "--json"}), "kyt " + std::string(group));
  }
  // The same rule one level down: "access" requires an action, although "endpoint" itself does
  // not.
  EXPECT_EQ(help_request({"endpoint", "access"}), "kyt endpoint access");

  // Two things are checked: which command the help is for, and whether the long form was asked
  // for. "-h" asks for the short form, "--help" and the word "help" for the long one.
  EXPECT_EQ(help_request({"-h"}, &long_form), "kyt");
  EXPECT_FALSE(long_form);
  EXPECT_EQ(help_request({"--help"}, &long_form), "kyt");
  EXPECT_TRUE(long_form);
  EXPECT_EQ(help_request({"help"}, &long_form), "kyt");
  EXPECT_TRUE(long_form);
  EXPECT_EQ(help_request({"help", "send"}, &long_form), "kyt send");
  EXPECT_TRUE(long_form);
  // The word "help" works at the root and inside a group. The words after it are followed down the
  // tree from that point, so both ways give a full path that starts with "kyt".
  EXPECT_EQ(help_request({"shell", "help", "drive"}), "kyt shell drive");
  EXPECT_EQ(help_request({"help", "endpoint", "access", "allow"}), "kyt endpoint access allow");
  EXPECT_EQ(help_request({"help", "daemon", "brain"}), "kyt daemon brain");
  EXPECT_EQ(help_request({"send", "bob", "-h"}, &long_form), "kyt send");
  EXPECT_FALSE(long_form);
  // Help is answered before a missing required argument is noticed.
  EXPECT_EQ(help_request({"shell", "drive", "--help"}), "kyt shell drive");
  // An unknown word after "help" is a usage error; it does not fall back to the help of the level
  // above.
  EXPECT_NE(usage_error({"help", "nosuch"}), "");
  EXPECT_NE(usage_error({"shell", "help", "nosuch"}), "");

  // The version request belongs to the root: a global flag before it does no harm, while "send
  // --version" is among the usage errors above.
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line(cli_root(), Args{"--version"})));
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line(cli_root(), Args{"-V"})));
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line(cli_root(), Args{"--json", "-V"})));
}

TEST(CliGrammar, SendRingReadyRcHowToSpoolAudit) {
  // "--deferred" is another spelling of "--active-only". The record has no field of its own for
  // it, so a handler cannot tell which one was typed.
  auto send = expect_alt<CliCommand::Send>(parse_ok({"send", "bob", "--deferred"}).command->command);
  EXPECT_EQ(send.target, "bob");
  EXPECT_TRUE(send.active_only);
  EXPECT_FALSE(send.idle_only);
  auto send2 = expect_alt<CliCommand::Send>(parse_ok({"send", "bob", "--active-only"}).command->command);
  EXPECT_TRUE(send2.active_only);

  // Options may all stand before the target. "--json-payload=" ends right after the equals sign,
  // which gives an empty value and not a missing one.
  auto full = expect_alt<CliCommand::Send>(parse_ok({"send", "--from", "me", "--idle-only", "--ephemeral",
                                                     "--prefer-native", "--user-msg", "--json-payload=", "bob"})
                                               .command->command);
  EXPECT_EQ(full.target, "bob");
  EXPECT_EQ(full.from, "me");
  EXPECT_TRUE(full.idle_only && full.ephemeral && full.prefer_native && full.user_msg);
  EXPECT_FALSE(full.force_native || full.active_only);
  // An absent optional does not compare equal to any text, so this also proves that the value is
  // present.
  EXPECT_EQ(full.json_payload, "");
  auto empty_payload =
      expect_alt<CliCommand::Send>(parse_ok({"send", "bob", "--json-payload", ""}).command->command);
  EXPECT_EQ(empty_payload.json_payload, "");
  // A lone "-" is a value, not an option.
  EXPECT_EQ(expect_alt<CliCommand::Send>(parse_ok({"send", "-"}).command->command).target, "-");

  struct RingCase {
    Args args;
    std::uint64_t timeout;
  };
  // Covers the default of 60 and the accepted ways to write a number: a leading plus sign, leading
  // zeros read as decimal, and the largest 64-bit value, 2^64 - 1. One more than that is in the
  // table of usage errors.
  for (const RingCase& c : {RingCase{{"ring", "bob"}, 60}, RingCase{{"ring", "bob", "--timeout", "+5"}, 5},
                            RingCase{{"ring", "bob", "--timeout=007"}, 7},
                            RingCase{{"ring", "--timeout", "18446744073709551615", "bob"}, 18446744073709551615ull}}) {
    EXPECT_EQ(expect_alt<CliCommand::Ring>(parse_ok(c.args).command->command).timeout, c.timeout);
  }

  auto ready = expect_alt<CliCommand::Ready>(parse_ok({"ready", "me", "--once"}).command->command);
  EXPECT_EQ(ready.id, "me");
  EXPECT_TRUE(ready.once);
  // Tests that the option is absent; a present but empty text would fail here.
  EXPECT_FALSE(ready.subnet);

  EXPECT_FALSE(expect_alt<CliCommand::HowTo>(parse_ok({"how-to"}).command->command).topic);
  EXPECT_EQ(expect_alt<CliCommand::HowTo>(parse_ok({"how-to", "anything"}).command->command).topic, "anything");

  // "--take" and "--view" exclude each other, so at most one of the two fields can be true in a
  // record that comes from the command line.
  auto rc = expect_alt<CliCommand::Rc>(parse_ok({"rc", "--take", "bob"}).command->command);
  EXPECT_EQ(rc.id, "bob");
  EXPECT_TRUE(rc.take);
  EXPECT_FALSE(rc.view);

  // spool-audit's own --json is its flag; the global one stays false.
  Cli audit = parse_ok({"spool-audit", "x", "--json"});
  EXPECT_FALSE(audit.json);
  // The flag must land in the command's record. If it were also taken by the root, a handler would
  // see both set.
  EXPECT_TRUE(expect_alt<CliCommand::SpoolAudit>(audit.command->command).json);
}

TEST(CliGrammar, GrantNotifUpdateDaemon) {
  // Two variants are nested: the command holds a GrantAction, whose `action` member holds the
  // chosen sub-command. Hence the two steps here and in the tests that follow.
  auto add = expect_alt<GrantAction::Add>(
      expect_alt<GrantAction>(parse_ok({"grant", "add", "spawn-shell", "bob"}).command->command).action);
  EXPECT_EQ(add.capability, "spawn-shell");
  EXPECT_EQ(add.agent, "bob");
  EXPECT_FALSE(add.qualifier);
  // Positional arguments fill the fields in order, the capability first and then the agent. An
  // option in front with its value does not shift them, so "c" is the capability and "a" the
  // agent.
  auto revoke = expect_alt<GrantAction::Revoke>(
      expect_alt<GrantAction>(parse_ok({"grant", "revoke", "--qualifier", "q", "c", "a"}).command->command).action);
  EXPECT_EQ(revoke.qualifier, "q");
  EXPECT_EQ(revoke.agent, "a");
  EXPECT_FALSE(expect_alt<GrantAction::List>(
                   expect_alt<GrantAction>(parse_ok({"grant", "list"}).command->command).action)
                   .agent);

  auto dismiss = expect_alt<NotifAction::Dismiss>(
      expect_alt<NotifAction>(parse_ok({"notif", "dismiss", "n-1"}).command->command).action);
  EXPECT_EQ(dismiss.notif_id, "n-1");

  // "--apply" belongs to "fetch" and "--finish" to "apply". The two crossed forms are usage
  // errors, so the flags must stay separate for each action.
  auto fetch = expect_alt<UpdateAction::Fetch>(
      expect_alt<UpdateAction>(parse_ok({"update", "fetch", "--tag", "v0.3.1", "--apply"}).command->command).action);
  EXPECT_EQ(fetch.tag, "v0.3.1");
  EXPECT_TRUE(fetch.apply);
  EXPECT_FALSE(fetch.channel);
  EXPECT_TRUE(expect_alt<UpdateAction::Apply>(
                  expect_alt<UpdateAction>(parse_ok({"update", "apply", "--finish"}).command->command).action)
                  .finish);

  // Returns the whole Daemon record and not its action, so that a bare "daemon", which has none,
  // can be tested as well.
  auto daemon = [](Args args) { return expect_alt<CliCommand::Daemon>(parse_ok(args).command->command); };
  EXPECT_FALSE(daemon({"daemon"}).action);
  EXPECT_TRUE(daemon({"daemon", "run", "--detached"}).action.has_value());
  EXPECT_TRUE(expect_alt<DaemonAction::Run>(daemon({"daemon", "run", "--detached"}).action->action).detached);
  EXPECT_TRUE(expect_alt<DaemonAction::Stop>(daemon({"daemon", "stop", "--force"}).action->action).force);

  // Both defaults come from the grammar: the handler receives generation 0 and reason "cold" as
  // ordinary values and cannot tell them from typed ones.
  auto brain = expect_alt<DaemonAction::Brain>(daemon({"daemon", "brain"}).action->action);
  EXPECT_EQ(brain.generation, 0u);
  EXPECT_EQ(brain.start_reason, "cold");
  brain = expect_alt<DaemonAction::Brain>(
      daemon({"daemon", "brain", "--generation", "7", "--start-reason", "crash"}).action->action);
  EXPECT_EQ(brain.generation, 7u);
  EXPECT_EQ(brain.start_reason, "crash");
  // The start reason is free text; the brain maps it.
  EXPECT_EQ(expect_alt<DaemonAction::Brain>(daemon({"daemon", "brain", "--start-reason", "Crash"}).action->action)
                .start_reason,
            "Crash");

  // The conversion to a record asks has_subcommand first and leaves the action empty when the
  // answer is no. A word missing from that list would therefore parse without an error and lose
  // its action, which is why all the words are checked here.
  for (std::string_view word : {"run", "start", "stop", "status", "brain"}) {
    EXPECT_TRUE(DaemonAction::has_subcommand(word)) << word;
  }
  // The match is exact: no other case, no shortened form such as "stat", and not the word "help".
  for (std::string_view word : {"", "Run", "restart", "help", "stat"}) {
    EXPECT_FALSE(DaemonAction::has_subcommand(word)) << word;
  }
}

TEST(CliGrammar, Shell) {
  // Goes straight to the inner variant, because "shell" cannot be parsed without an action.
  auto shell = [](Args args) { return expect_alt<ShellAction>(parse_ok(args).command->command).action; };

  auto list = expect_alt<ShellAction::List>(shell({"shell", "list"}));
  EXPECT_FALSE(list.owner);
  EXPECT_EQ(expect_alt<ShellAction::List>(shell({"shell", "list", "--owner", "ep-a"})).owner, "ep-a");

  struct CmdCase {
    Args args;
    std::vector<std::string> op;
    OptText owner;
  };
  // The first word of the operation is the border. Before it, options belong to "cmd", even
  // between the shell reference and the operation; from it on, all words are kept as typed,
  // including "--owner", "-h" and a later "--". In the second row "--owner ep-a" therefore ends up
  // in the operation and the owner stays absent. A "--" directly after the shell reference only
  // marks the border and is dropped.
  const std::vector<CmdCase> cmd_cases = {
      {{"shell", "cmd", "term-1"}, {}, std::nullopt},
      {{"shell", "cmd", "term-1", "restart", "--now", "--owner", "ep-a"},
       {"restart", "--now", "--owner", "ep-a"},
       std::nullopt},
      {{"shell", "cmd", "--owner", "ep-a", "term-1", "restart", "--now"}, {"restart", "--now"}, "ep-a"},
      {{"shell", "cmd", "term-1", "--", "-x"}, {"-x"}, std::nullopt},
      {{"shell", "cmd", "term-1", "run", "--", "-x", "-h"}, {"run", "--", "-x", "-h"}, std::nullopt},
      {{"shell", "cmd", "term-1", "--owner", "o", "a", "b"}, {"a", "b"}, "o"},
  };
  for (const CmdCase& c : cmd_cases) {
    auto cmd = expect_alt<ShellAction::Cmd>(shell(c.args));
    EXPECT_EQ(cmd.shell_ref, "term-1");
    EXPECT_EQ(cmd.op, c.op);
    EXPECT_EQ(cmd.owner, c.owner);
  }

  // In contrast to "cmd", the option of "drive" may stand at any place, also after the payload,
  // and may be joined to its value with an equals sign.
  for (const Args& args : {Args{"shell", "drive", "--type", "cursor", "term-1", "blob"},
                           Args{"shell", "drive", "term-1", "--type", "cursor", "blob"},
                           Args{"shell", "drive", "term-1", "blob", "--type", "cursor"},
                           Args{"shell", "drive", "term-1", "blob", "--type=cursor"}}) {
    auto drive = expect_alt<ShellAction::Drive>(shell(args));
    EXPECT_EQ(drive.shell_ref, "term-1");
    EXPECT_EQ(drive.drive_type, "cursor");
    EXPECT_EQ(drive.payload, "blob");
  }

  EXPECT_EQ(expect_alt<ShellAction::Rename>(shell({"shell", "rename", "term-1", "build-box"})).alias, "build-box");
  // Neither a text nor a file is required by the grammar, and below both are accepted together.
  // Whoever handles the record has to deal with each combination.
  auto send = expect_alt<ShellAction::Send>(shell({"shell", "send", "term-1"}));
  EXPECT_FALSE(send.text);
  EXPECT_FALSE(send.file);
  send = expect_alt<ShellAction::Send>(shell({"shell", "send", "term-1", "hello world", "--file", "a b.txt"}));
  EXPECT_EQ(send.text, "hello world");
  EXPECT_EQ(send.file, std::filesystem::path("a b.txt"));
  // The direction is free text at this level: an odd word passes the parse and reaches the handler
  // as typed.
  EXPECT_EQ(expect_alt<ShellAction::Tunnel>(shell({"shell", "tunnel", "term-1", "sideways"})).direction, "sideways");
  auto spawn = expect_alt<ShellAction::Spawn>(shell({"shell", "spawn", "ad", "--alias", "x", "--owner", "o"}));
  EXPECT_EQ(spawn.adapter, "ad");
  EXPECT_EQ(spawn.alias, "x");
  EXPECT_EQ(spawn.owner, "o");
  // --owner is accepted by every action.
  for (const Args& args : {Args{"shell", "teardown", "t", "--owner", "o"}, Args{"shell", "relink", "--owner", "o", "t"},
                           Args{"shell", "tunnel", "t", "recv", "--owner", "o"}}) {
    // Parsing is the whole check here; the fields of these records are not compared.
    parse_ok(args);
  }
}

TEST(CliGrammar, Subnet) {
  // Returns the optional action, because "subnet" alone is a valid command.
  auto subnet = [](Args args) { return expect_alt<CliCommand::Subnet>(parse_ok(args).command->command).action; };
  EXPECT_FALSE(subnet({"subnet"}).has_value());

  auto status = expect_alt<SubnetAction::Status>(subnet({"subnet", "status"})->action);
  EXPECT_FALSE(status.name);
  EXPECT_FALSE(status.nodes);
  // A flag without a value does not swallow the word after it: "home" is the name in both orders.
  for (const Args& args : {Args{"subnet", "status", "home", "--nodes"}, Args{"subnet", "status", "--nodes", "home"}}) {
    status = expect_alt<SubnetAction::Status>(subnet(args)->action);
    EXPECT_EQ(status.name, "home");
    EXPECT_TRUE(status.nodes);
  }

  // The list of nodes is collected across the flag and keeps its order. At least one node is
  // needed; the flag alone is a usage error.
  auto revoke = expect_alt<SubnetAction::Revoke>(
      subnet({"subnet", "revoke", "n1", "--force-rotate-seed", "n2", "n3"})->action);
  EXPECT_EQ(revoke.nodes, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_TRUE(revoke.force_rotate_seed);

  // Neither the name nor the code is required, so both can be absent at once.
  auto join = expect_alt<SubnetAction::Join>(subnet({"subnet", "join"})->action);
  EXPECT_FALSE(join.name);
  EXPECT_FALSE(join.code);
  EXPECT_EQ(expect_alt<SubnetAction::Join>(subnet({"subnet", "join", "--code", "12ab"})->action).code, "12ab");

  EXPECT_FALSE(expect_alt<SubnetAction::Notify>(subnet({"subnet", "notify"})->action).body);
  // After "--" a word with a leading dash is a plain value. Without the marker the same "-x" is
  // refused as an unknown option.
  EXPECT_EQ(expect_alt<SubnetAction::Notify>(subnet({"subnet", "notify", "--", "-x"})->action).body, "-x");

  auto detach = expect_alt<SubnetAction::Detach>(subnet({"subnet", "detach", "home"})->action);
  EXPECT_EQ(detach.name, "home");
  EXPECT_FALSE(detach.save);
  EXPECT_TRUE(expect_alt<SubnetAction::Attach>(subnet({"subnet", "attach", "--save", "home"})->action).save);

  Cli json = parse_ok({"subnet", "status", "--json"});
  EXPECT_TRUE(json.json);
}

TEST(CliGrammar, Adapter) {
  auto adapter = [](Args args) { return expect_alt<AdapterAction>(parse_ok(args).command->command).action; };

  auto add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add"}));
  // Nothing is required by "add", so a record with no source at all gets through the parse and the
  // handler must expect it.
  EXPECT_FALSE(add.path || add.github || add.release || add.tag || add.asset);
  EXPECT_FALSE(add.gh || add.https);
  // "--gh" and "--https" exclude each other, but either one may be given without "--release".
  add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--release", "user/repo", "--gh"}));
  EXPECT_TRUE(add.gh);
  EXPECT_FALSE(add.https);
  EXPECT_TRUE(expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--https"})).https);
  // Different kinds of source are not exclusive here: a path and "--github" together both arrive
  // in the record, and the grammar does not choose between them.
  add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "./dir", "--github", "user/repo"}));
  EXPECT_EQ(add.path, "./dir");
  EXPECT_EQ(add.github, "user/repo");
  // An asset without a release is accepted too, so the link between the two is not checked by the
  // parse.
  add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--asset", "x.tar"}));
  EXPECT_EQ(add.asset, "x.tar");
  EXPECT_FALSE(add.release);
  EXPECT_EQ(expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--tag=1.0"})).tag, "1.0");

  // The value is one argument that contains spaces, quotes and angle brackets, and it must come
  // through unchanged.
  auto proof = expect_alt<AdapterAction::TranslateProof>(
      adapter({"adapter", "translate-proof", "my", "--event", "<EVENT type=\"msg\">hi there</EVENT>"}));
  EXPECT_EQ(proof.event, "<EVENT type=\"msg\">hi there</EVENT>");

  EXPECT_FALSE(expect_alt<AdapterAction::Update>(adapter({"adapter", "update"})).name);
  EXPECT_EQ(expect_alt<AdapterAction::Update>(adapter({"adapter", "update", "foo"})).name, "foo");

  // "--clear" takes no value and does not replace the target, which stays required: "use --clear"
  // alone is a usage error.
  for (const Args& args : {Args{"adapter", "use", "--clear", "my"}, Args{"adapter", "use", "my", "--clear"}}) {
    auto use = expect_alt<AdapterAction::Use>(adapter(args));
    EXPECT_TRUE(use.clear);
    EXPECT_EQ(use.target, "my");
  }
  // Three positional arguments fill the record in order. With the last one missing the line is
  // refused, so a value cannot be dropped by accident.
  auto set = expect_alt<AdapterAction::SetString>(adapter({"adapter", "set-string", "a:p", "hook.x", "v"}));
  EXPECT_EQ(set.option, "a:p");
  EXPECT_EQ(set.value, "v");
  EXPECT_TRUE(std::holds_alternative<AdapterAction::List>(adapter({"adapter", "list"})));
  // The global flag is also recognised after the positional argument of a nested action.
  EXPECT_TRUE(parse_ok({"adapter", "version", "foo", "--json"}).json);
}

TEST(CliGrammar, Endpoint) {
  auto endpoint = [](Args args) { return expect_alt<CliCommand::Endpoint>(parse_ok(args).command->command).action; };
  EXPECT_FALSE(endpoint({"endpoint"}).has_value());

  // All fields of "run" are optional, so an empty record is a valid result and must show neither
  // options nor flags as set.
  auto run = expect_alt<EndpointAction::Run>(endpoint({"endpoint", "run"})->action);
  EXPECT_FALSE(run.adapter || run.id || run.resume || run.subnet);
  EXPECT_FALSE(run.create || run.start || run.attach || run.view);
  // Checks pairs that may be combined. The pairs that may not are in the table of usage errors:
  // any two of "--start", "--attach" and "--view", and "--create" with "--resume".
  run = expect_alt<EndpointAction::Run>(endpoint({"endpoint", "run", "--resume", "s1", "--view"})->action);
  EXPECT_EQ(run.resume, "s1");
  EXPECT_TRUE(run.view);
  run = expect_alt<EndpointAction::Run>(endpoint({"endpoint", "run", "--create", "--start"})->action);
  EXPECT_TRUE(run.create && run.start);

  // The value of "--subnet" must never be taken for one of the two ids, wherever the option
  // stands. The first free word is the source and the second the new id.
  for (const Args& args : {Args{"endpoint", "fork", "--subnet", "s", "a", "b"},
                           Args{"endpoint", "fork", "a", "--subnet", "s", "b"},
                           Args{"endpoint", "fork", "a", "b", "--subnet", "s", "--delete-source"}}) {
    auto fork = expect_alt<EndpointAction::Fork>(endpoint(args)->action);
    EXPECT_EQ(fork.src, "a");
    EXPECT_EQ(fork.new_id, "b");
    EXPECT_EQ(fork.subnet, "s");
  }

  // The id may be left out for "shutdown", while "stop" requires one.
  EXPECT_FALSE(expect_alt<EndpointAction::Shutdown>(endpoint({"endpoint", "shutdown"})->action).id);
  // "access" has a further level of actions. Its record holds the AccessAction directly, so there
  // is no optional to test on the way: without an action the parse ends in help.
  auto access_list = expect_alt<EndpointAction::Access>(endpoint({"endpoint", "access", "list"})->action);
  EXPECT_FALSE(expect_alt<AccessAction::List>(access_list.action.action).endpoint);
  auto allow = expect_alt<AccessAction::Allow>(
      expect_alt<EndpointAction::Access>(endpoint({"endpoint", "access", "allow", "ep", "abcd"})->action)
          .action.action);
  EXPECT_EQ(allow.endpoint, "ep");
  EXPECT_EQ(allow.node, "abcd");

  // The plus sign is accepted as it is for the timeout of "ring". "--last" is given and "--after"
  // is not, and the record keeps that difference.
  auto digest = expect_alt<EndpointAction::Digest>(endpoint({"endpoint", "digest", "x", "--last", "+1"})->action);
  EXPECT_EQ(digest.last, 1u);
  EXPECT_FALSE(digest.after);
  EXPECT_FALSE(digest.follow);
  digest = expect_alt<EndpointAction::Digest>(
      endpoint({"endpoint", "digest", "x", "--follow", "--last", "0", "--after", "18446744073709551615"})->action);
  // Zero is a valid count and is stored as a value, distinct from a missing option. "--after"
  // takes the full 64-bit range.
  EXPECT_EQ(digest.last, 0u);
  EXPECT_EQ(digest.after, 18446744073709551615ull);
  EXPECT_TRUE(digest.follow);

  auto description = expect_alt<EndpointAction::Description>(endpoint({"endpoint", "description"})->action);
  // "description" may stand alone, so here the inner action is optional, unlike that of "access".
  EXPECT_FALSE(description.action);
  // An empty argument still counts as the required text. Both orders are tried, because an empty
  // word is easily lost when options and positional arguments are sorted out.
  for (const Args& args : {Args{"endpoint", "description", "set", "", "--id", "me"},
                           Args{"endpoint", "description", "set", "--id", "me", ""}}) {
    auto d = expect_alt<EndpointAction::Description>(endpoint(args)->action);
    // Stops the test before the optional is dereferenced on the next line.
    ASSERT_TRUE(d.action);
    auto set = expect_alt<DescriptionAction::Set>(d.action->action);
    EXPECT_EQ(set.text, "");
    EXPECT_EQ(set.id, "me");
  }
  // "show" takes the id as a positional argument, whereas "set" takes it through "--id". The
  // option form is refused for "show".
  auto show = expect_alt<EndpointAction::Description>(endpoint({"endpoint", "description", "show", "me"})->action);
  EXPECT_EQ(expect_alt<DescriptionAction::Show>(show.action->action).id, "me");

  auto role = expect_alt<EndpointAction::Role>(endpoint({"endpoint", "role"})->action);
  EXPECT_FALSE(role.id || role.overwrite);
  // A path is taken as the system gives it, even when it is not UTF-8.
  role = expect_alt<EndpointAction::Role>(endpoint({"endpoint", "role", "--overwrite", "/no/such/\xff"})->action);
  EXPECT_EQ(role.overwrite, std::filesystem::path("/no/such/\xff"));

  // As for the daemon words above, a name missing here would leave the command without an action
  // and without an error.
  for (std::string_view word : {"list", "run", "fork", "suspend", "wake", "shutdown", "stop", "rename", "purge",
                                "digest", "access", "description", "role"}) {
    EXPECT_TRUE(EndpointAction::has_subcommand(word)) << word;
  }
  // "set", "allow" and "show" are words of the levels below and must not be recognised at this
  // one.
  for (std::string_view word : {"", "List", "desc", "set", "allow", "show"}) {
    EXPECT_FALSE(EndpointAction::has_subcommand(word)) << word;
  }
  // The list of the nested level is case-sensitive in the same way.
  EXPECT_TRUE(DescriptionAction::has_subcommand("set"));
  EXPECT_FALSE(DescriptionAction::has_subcommand("Set"));
}

TEST(CliGrammar, Api) {
  // Returns the complete ApiArgs, since "--adapter" is stored beside the command and not inside
  // it.
  auto api = [](Args args) { return expect_alt<ApiArgs>(parse_ok(args).command->command); };

  // "--adapter" is an option of the group and has to stand before the action word; after "listen"
  // it is a usage error.
  ApiArgs listen = api({"api", "--adapter", "a:b", "listen", "x"});
  EXPECT_EQ(listen.adapter, "a:b");
  auto l = expect_alt<ApiCommand::Listen>(listen.command.command);
  EXPECT_EQ(l.id, "x");
  EXPECT_FALSE(l.parent_pid || l.subnet);
  EXPECT_FALSE(l.once);

  // 4294967295 is 2^32 - 1, the largest process id the field accepts. The table above has the next
  // number as an error.
  auto seed =
      expect_alt<ApiCommand::Seed>(api({"api", "seed", "--pid", "4294967295", "--session-id", "s"}).command.command);
  EXPECT_EQ(seed.pid, 4294967295u);
  EXPECT_EQ(seed.session_id, "s");

  // The endpoint type has a default, while the sessions, the subnet and the token stay absent
  // unless they are given.
  auto bind = expect_alt<ApiCommand::Bind>(api({"api", "bind", "x"}).command.command);
  EXPECT_EQ(bind.endpoint_type, "live_agent");
  EXPECT_FALSE(bind.bind_session || bind.subnet || bind.auth.token || bind.auth.session_id);
  // "--set-session-id" fills bind_session. It is not the "--session-id" of the credentials, which
  // goes to auth.session_id, so the two must not be mixed up.
  bind = expect_alt<ApiCommand::Bind>(
      api({"api", "bind", "x", "--type", "gateway", "--set-session-id", "s2"}).command.command);
  EXPECT_EQ(bind.endpoint_type, "gateway");
  EXPECT_EQ(bind.bind_session, "s2");

  // The state comes first and the id second. The state word is checked by the grammar, with case:
  // "Busy" and the swapped order are both refused. An empty session id is kept as a present, empty
  // text.
  auto state = expect_alt<ApiCommand::State>(
      api({"api", "state", "idle", "x", "--token", "t", "--session-id", ""}).command.command);
  EXPECT_EQ(state.state, "idle");
  EXPECT_EQ(state.auth.token, "t");
  EXPECT_EQ(state.auth.session_id, "");

  // The target session is required, and the mode is limited to known words: "wipe" is refused even
  // with a session given.
  auto boundary = expect_alt<ApiCommand::Boundary>(
      api({"api", "boundary", "compact", "x", "--to-session-id", "s9"}).command.command);
  EXPECT_EQ(boundary.mode, "compact");
  EXPECT_EQ(boundary.to_session, "s9");

  // As with the shell's tunnel, the direction is not checked at this level.
  EXPECT_EQ(expect_alt<ApiCommand::Tunnel>(api({"api", "tunnel", "x", "sideways", "--link", "l"}).command.command)
                .direction,
            "sideways");
  // Without an id the record says so by an absent value; no default is filled in by the parse.
  EXPECT_FALSE(expect_alt<ApiCommand::EndpointInfo>(api({"api", "endpoint-info"}).command.command).id);
  EXPECT_EQ(expect_alt<ApiCommand::EndpointInfo>(api({"api", "endpoint-info", "x"}).command.command).id, "x");

  // Parsed twice, so that the flag and the link are seen both in their unset and in their set
  // form.
  auto poll = expect_alt<ApiCommand::Poll>(api({"api", "poll", "x"}).command.command);
  EXPECT_FALSE(poll.include_deferred);
  EXPECT_FALSE(poll.link);
  poll = expect_alt<ApiCommand::Poll>(api({"api", "poll", "x", "--include-deferred", "--link", "l"}).command.command);
  EXPECT_TRUE(poll.include_deferred);
  EXPECT_EQ(poll.link, "l");

  // Here "--type" is stored in a field named `type`, while for "bind" the same option fills
  // endpoint_type.
  auto emit = expect_alt<ApiCommand::Emit>(
      api({"api", "emit", "x", "hello", "--type", "t", "--link", "l"}).command.command);
  EXPECT_EQ(emit.payload, "hello");
  EXPECT_EQ(emit.type, "t");
  EXPECT_TRUE(std::holds_alternative<ApiCommand::Capability>(api({"api", "capability"}).command.command));
  // "--link" goes into link_token for this action, and no positional argument is needed.
  EXPECT_EQ(expect_alt<ApiCommand::BindShell>(api({"api", "bind-shell", "--link", "tok"}).command.command).link_token,
            "tok");
}

TEST(CliGrammar, TextMustBeUtf8) {
  // The byte 0xFF cannot occur in UTF-8. A positional argument and an option value are both
  // tested, since text can arrive either way.
  EXPECT_NE(usage_error({"send", "bo\xff"}), "");
  // 0xC3 opens a two-byte character, but "(" is not a valid second byte, so the sequence is broken
  // in the middle.
  EXPECT_NE(usage_error({"send", "bob", "--from", "\xc3("}), "");
  // 0xC3 0xB6 is one valid character and passes unchanged. The literal is split because a hex
  // escape takes all hex digits that follow, so the final "b" would otherwise become part of the
  // escape.
  EXPECT_EQ(expect_alt<CliCommand::Send>(parse_ok({"send", "b\xc3\xb6" "b"}).command->command).target, "b\xc3\xb6" "b");
}

}  // namespace
}  // namespace kyt::cli
