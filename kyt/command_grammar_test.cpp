// The grammar of the whole command tree, parsed in-process into the records
// the handlers receive.
#include <gtest/gtest.h>

#include "kyt/cli_test_support.h"
#include "kyt/command_table.h"

namespace kyt::cli {
namespace {

using test::expect_alt;
using test::has_subcommand;
using test::help_request;
using test::json_flag;
using test::record;
using test::runner;
using test::usage_error;
using Args = std::vector<std::string_view>;

// Every line here is a usage error: exit 2 before any handler runs.
TEST(CliGrammar, UsageErrors) {
  // Each case pairs the words after `kyt` with the first paragraph of the expected error. A
  // separate word that starts with '-' isn't taken as an option's value, so `--timeout -5` lacks a
  // value, while `--timeout=-5` gets as far as the number check. The large numbers sit one past
  // their limits: 18446744073709551616 is 2^64 and 4294967296 is 2^32. Conflict messages keep one
  // order of names whichever option was typed first, as the swapped pairs for `--view` and
  // `--take` show.
  const std::vector<std::pair<Args, std::string>> cases = {
      // root
      {{"sned"}, "unrecognized subcommand 'sned'"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
      {{"--json=1"}, "unexpected value '1' for '--json' found; no more were expected"},
      {{"--json", "whoami", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"whoami", "extra"}, "unexpected argument 'extra' found"},
      {{"send", "-x"}, "unexpected argument '-x' found"},
      {{"send", "--version"}, "unexpected argument '--version' found"},
      // send / ring / ready / rc / how-to / spool-audit
      {{"send"}, "the following required arguments were not provided:\n  <TARGET>"},
      {{"send", "bob", "carol"}, "unexpected argument 'carol' found"},
      {{"send", "bob", "--from"}, "a value is required for '--from <FROM>' but none was supplied"},
      {{"send", "bob", "--from", "--idle-only"}, "a value is required for '--from <FROM>' but none was supplied"},
      {{"send", "bob", "--from", "a", "--from", "b"}, "the argument '--from <FROM>' cannot be used multiple times"},
      {{"send", "bob", "--idle-only", "--idle-only"}, "the argument '--idle-only' cannot be used multiple times"},
      {{"send", "bob", "--idle-only", "--deferred"}, "the argument '--idle-only' cannot be used with '--active-only'"},
      {{"send", "bob", "--active-only", "--idle-only"},
       "the argument '--idle-only' cannot be used with '--active-only'"},
      {{"send", "bob", "--active-only", "--deferred"}, "the argument '--active-only' cannot be used multiple times"},
      {{"send", "bob", "--prefer-native", "--force-native"},
       "the argument '--prefer-native' cannot be used with '--force-native'"},
      {{"send", "bob", "--json-payload"}, "a value is required for '--json-payload <JSON>' but none was supplied"},
      {{"send", "bob", "--ephemeral=yes"}, "unexpected value 'yes' for '--ephemeral' found; no more were expected"},
      {{"ring", "bob", "--timeout", "-5"}, "a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"ring", "bob", "--timeout=-5"},
       "invalid value '-5' for '--timeout <TIMEOUT>': not a non-negative decimal number"},
      {{"ring", "bob", "--timeout", "5s"},
       "invalid value '5s' for '--timeout <TIMEOUT>': not a non-negative decimal number"},
      {{"ring", "bob", "--timeout", "+"}, "invalid value '+' for '--timeout <TIMEOUT>': no digits after '+'"},
      {{"ring", "bob", "--timeout", ""}, "invalid value '' for '--timeout <TIMEOUT>': an empty value is not a number"},
      {{"ring", "bob", "--timeout", "+-5"},
       "invalid value '+-5' for '--timeout <TIMEOUT>': not a non-negative decimal number"},
      {{"ring", "bob", "--timeout", " 5"},
       "invalid value ' 5' for '--timeout <TIMEOUT>': not a non-negative decimal number"},
      {{"ring", "bob", "--timeout", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--timeout <TIMEOUT>': "
       "number too large (at most 18446744073709551615)"},
      {{"ring", "bob", "--timeout"}, "a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"ready"}, "the following required arguments were not provided:\n  <ID>"},
      {{"ready", "me", "--subnet"}, "a value is required for '--subnet <SUBNET>' but none was supplied"},
      {{"rc"}, "the following required arguments were not provided:\n  <ID>"},
      {{"rc", "bob", "--view", "--take"}, "the argument '--view' cannot be used with '--take'"},
      {{"rc", "bob", "--take", "--view"}, "the argument '--view' cannot be used with '--take'"},
      {{"how-to", "a", "b"}, "unexpected argument 'b' found"},
      {{"spool-audit"}, "the following required arguments were not provided:\n  <ID>"},
      // grant / notif / update / daemon
      {{"grant", "add", "spawn-shell"}, "the following required arguments were not provided:\n  <AGENT>"},
      {{"grant", "add", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"grant", "add", "a", "b", "--qualifier"},
       "a value is required for '--qualifier <QUALIFIER>' but none was supplied"},
      {{"grant", "remove"}, "unrecognized subcommand 'remove'"},
      {{"notif", "dismiss"}, "the following required arguments were not provided:\n  <NOTIF_ID>"},
      {{"notif", "list", "--subnet"}, "a value is required for '--subnet <SUBNET>' but none was supplied"},
      {{"update", "fetch", "--finish"}, "unexpected argument '--finish' found"},
      {{"update", "apply", "--apply"}, "unexpected argument '--apply' found"},
      {{"daemon", "restart"}, "unrecognized subcommand 'restart'"},
      {{"daemon", "start", "--force"}, "unexpected argument '--force' found"},
      {{"daemon", "brain", "--generation", "-1"},
       "a value is required for '--generation <GENERATION>' but none was supplied"},
      {{"daemon", "brain", "--generation", "seven"},
       "invalid value 'seven' for '--generation <GENERATION>': not a non-negative decimal number"},
      {{"daemon", "brain", "--start-reason"},
       "a value is required for '--start-reason <START_REASON>' but none was supplied"},
      {{"daemon", "Status"}, "unrecognized subcommand 'Status'"},
      // shell
      {{"shell", "spawn"}, "the following required arguments were not provided:\n  <ADAPTER>"},
      {{"shell", "rename", "term-1"}, "the following required arguments were not provided:\n  <ALIAS>"},
      {{"shell", "drive", "term-1", "blob"},
       "the following required arguments were not provided:\n  --type <DRIVE_TYPE>"},
      {{"shell", "drive", "term-1", "--type", "cursor"},
       "the following required arguments were not provided:\n  <PAYLOAD>"},
      {{"shell", "tunnel", "term-1"}, "the following required arguments were not provided:\n  <DIRECTION>"},
      {{"shell", "teardown", "term-1", "--alias", "x"}, "unexpected argument '--alias' found"},
      {{"shell", "teardown", "term-1", "extra"}, "unexpected argument 'extra' found"},
      {{"shell", "relink", "term-1", "extra"}, "unexpected argument 'extra' found"},
      {{"shell", "list", "extra"}, "unexpected argument 'extra' found"},
      {{"shell", "send", "term-1", "hello", "world"}, "unexpected argument 'world' found"},
      {{"shell", "drive", "term-1", "--type", "a", "blob", "more"}, "unexpected argument 'more' found"},
      {{"shell", "tunnel", "term-1", "send", "more"}, "unexpected argument 'more' found"},
      {{"shell", "cmd", "--file", "f", "term-1"}, "unexpected argument '--file' found"},
      {{"shell", "cmd", "--alias", "x", "term-1", "op"}, "unexpected argument '--alias' found"},
      {{"shell", "spawn", "ad", "--owner", "ep-a", "--owner", "ep-b"},
       "the argument '--owner <OWNER>' cannot be used multiple times"},
      {{"shell", "cmd", "term-1", "--owner"}, "a value is required for '--owner <OWNER>' but none was supplied"},
      // subnet
      {{"subnet", "create"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "leave"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "prune"}, "the following required arguments were not provided:\n  <NODE>"},
      {{"subnet", "detach"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "attach"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "revoke"}, "the following required arguments were not provided:\n  <NODES>..."},
      {{"subnet", "revoke", "--force-rotate-seed"},
       "the following required arguments were not provided:\n  <NODES>..."},
      {{"subnet", "status", "--subnet", "x"}, "unexpected argument '--subnet' found"},
      {{"subnet", "join", "--subnet", "x"}, "unexpected argument '--subnet' found"},
      {{"subnet", "detach", "home", "--save=1"}, "unexpected value '1' for '--save' found; no more were expected"},
      {{"subnet", "notify", "-x"}, "unexpected argument '-x' found"},
      {{"subnet", "create", "a", "b"}, "unexpected argument 'b' found"},
      {{"subnet", "bogus"}, "unrecognized subcommand 'bogus'"},
      // adapter
      {{"adapter", "add", "--release", "u/r", "--gh", "--https"}, "the argument '--gh' cannot be used with '--https'"},
      {{"adapter", "add", "--https", "--gh"}, "the argument '--gh' cannot be used with '--https'"},
      {{"adapter", "translate-proof", "myadapter"},
       "the following required arguments were not provided:\n  --event <EVENT>"},
      {{"adapter", "use", "--clear"}, "the following required arguments were not provided:\n  <TARGET>"},
      {{"adapter", "list", "extra"}, "unexpected argument 'extra' found"},
      {{"adapter", "update", "a", "b"}, "unexpected argument 'b' found"},
      {{"adapter", "set-string", "a:p", "hook.x"}, "the following required arguments were not provided:\n  <VALUE>"},
      {{"adapter", "remove", "foo", "--force", "--force"}, "the argument '--force' cannot be used multiple times"},
      {{"adapter", "add", "--tag", "1", "--tag", "2"}, "the argument '--tag <TAG>' cannot be used multiple times"},
      {{"adapter", "remove"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"adapter", "version"}, "the following required arguments were not provided:\n  <OPTION>"},
      {{"adapter", "create-profile", "a"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"adapter", "delete-profile", "a"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"adapter", "get-string", "a"}, "the following required arguments were not provided:\n  <KEY>"},
      {{"adapter", "digest-proof"}, "the following required arguments were not provided:\n  <OPTION>"},
      {{"adapter", "bogus"}, "unrecognized subcommand 'bogus'"},
      // endpoint
      {{"endpoint", "run", "--start", "--view"}, "the argument '--start' cannot be used with '--view'"},
      {{"endpoint", "run", "--view", "--start"}, "the argument '--start' cannot be used with '--view'"},
      {{"endpoint", "run", "--attach", "--start"}, "the argument '--start' cannot be used with '--attach'"},
      {{"endpoint", "run", "--attach", "--view"}, "the argument '--attach' cannot be used with '--view'"},
      {{"endpoint", "run", "--create", "--resume", "s"},
       "the argument '--create' cannot be used with '--resume <RESUME>'"},
      {{"endpoint", "run", "--resume", "s", "--create"},
       "the argument '--create' cannot be used with '--resume <RESUME>'"},
      {{"endpoint", "fork", "a", "b"}, "the following required arguments were not provided:\n  --subnet <SUBNET>"},
      {{"endpoint", "open"}, "unrecognized subcommand 'open'"},
      {{"endpoint", "access", "open"}, "the following required arguments were not provided:\n  <ENDPOINT>"},
      {{"endpoint", "stop"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "suspend"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "rename", "a"}, "the following required arguments were not provided:\n  <NEW_ID>"},
      {{"endpoint", "digest", "x", "--last", "-1"}, "a value is required for '--last <LAST>' but none was supplied"},
      {{"endpoint", "digest", "x", "--after", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--after <AFTER>': number too large (at most 18446744073709551615)"},
      {{"endpoint", "description", "show", "--id", "x"}, "unexpected argument '--id' found"},
      {{"endpoint", "description", "set"}, "the following required arguments were not provided:\n  <TEXT>"},
      {{"endpoint", "access", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"endpoint", "List"}, "unrecognized subcommand 'List'"},
      {{"endpoint", "desc"}, "unrecognized subcommand 'desc'"},
      {{"endpoint", "purge", "x", "--yes", "--yes"}, "the argument '--yes' cannot be used multiple times"},
      // api
      {{"api", "--adapter", "x"},
       "'kyt api' requires a subcommand but one was not provided\n  [subcommands: seed, listen, bind, bind-shell, "
       "state, echo-gate, poll, psyche-download, worker-start, worker-stop, worker-poll, boundary, session-end, "
       "presence, driven-by, endpoint-info, history-log, digest-entry, emit, drive-poll, tunnel, capability, hint, "
       "shutdown, owner-shutdown]"},
      {{"api", "listen", "x", "--adapter", "a:b"}, "unexpected argument '--adapter' found"},
      {{"api", "seed", "--pid", "4294967296", "--session-id", "s"},
       "invalid value '4294967296' for '--pid <PID>': number too large (at most 4294967295)"},
      {{"api", "seed", "--pid", "abc", "--session-id", "s"},
       "invalid value 'abc' for '--pid <PID>': not a non-negative decimal number"},
      {{"api", "seed", "--pid", "1"},
       "the following required arguments were not provided:\n  --session-id <SESSION_ID>"},
      {{"api", "seed", "--pid", "1", "--session-id", "s", "--token", "t"}, "unexpected argument '--token' found"},
      {{"api", "state", "Busy", "x"}, "invalid value 'Busy' for '<STATE>'\n  [possible values: busy, idle]"},
      {{"api", "state", "x", "busy"}, "invalid value 'x' for '<STATE>'\n  [possible values: busy, idle]"},
      {{"api", "echo-gate", "arm", "x"}, "invalid value 'arm' for '<ACTION>'\n  [possible values: set, clear]"},
      {{"api", "boundary", "compact", "x"},
       "the following required arguments were not provided:\n  --to-session-id <TO_SESSION>"},
      {{"api", "boundary", "wipe", "x", "--to-session-id", "s"},
       "invalid value 'wipe' for '<MODE>'\n  [possible values: clear, compact]"},
      {{"api", "emit", "x", "hello", "--link", "l"},
       "the following required arguments were not provided:\n  --type <TYPE>"},
      {{"api", "hint"}, "the following required arguments were not provided:\n  --session <SESSION>"},
      {{"api", "capability", "x"}, "unexpected argument 'x' found"},
      {{"api", "drive-poll", "x"}, "the following required arguments were not provided:\n  --link <LINK>"},
      {{"api", "bogus"}, "unrecognized subcommand 'bogus'"},
  };
  // A mismatch doesn't end the loop, because EXPECT_EQ records the failure and goes on, so one run
  // lists all the cases that broke.
  for (const auto& [args, message] : cases) {
    std::string line;
    // Rebuilds the command line for the failure message, so {"send", "bob"} prints as `kyt send
    // bob`. Words aren't quoted: an empty argument shows up as nothing more than an extra space.
    for (auto a : args) line += " " + std::string(a);
    const std::string error = usage_error(args);
    // Cuts the error at its first blank line, so text after that can change without touching the
    // table. Single line breaks survive, which is why the required-argument cases include "\n
    // <TARGET>". With no blank line, find() returns npos and substr() keeps the whole message.
    EXPECT_EQ(error.substr(0, error.find("\n\n")), message) << "kyt" << line;
  }
}

// A huge word is echoed cut, with its full size, in every line that echoes
// a word.
TEST(CliGrammar, HugeWordsAreEchoedCut) {
  // 120 * 1024 is 122880, the byte count that the shortened echo has to report.
  const std::string huge(120 * 1024, 'x');
  // The shortened form is the first 200 bytes, an ellipsis and the full size. In UTF-8 that is 200
  // + 3 + 22 = 225 bytes.
  const std::string shown = std::string(200, 'x') + "\u2026 (122880 bytes in all)";
  // Args holds string_views, so the long words that are built up front live in named strings that
  // outlast the parse calls using them.
  const std::string dashed = "-" + huge;
  const std::string valued = "--timeout=" + huge;
  const std::string flag_valued = "--json=" + huge;
  EXPECT_EQ(usage_error({"whoami", huge}), "unexpected argument '" + shown + "' found");
  // As the first word it is looked up as a subcommand, whereas after `whoami` the same word is a
  // surplus argument. Both messages must shorten it in the same way.
  EXPECT_EQ(usage_error({huge}), "unrecognized subcommand '" + shown + "'");
  // The 24 bytes compared are the 21 up to and including the opening quote, then `--x`. The
  // temporary string is safe to view here because it lives until the end of the full expression.
  EXPECT_EQ(usage_error({"--" + huge}).substr(0, 24), "unexpected argument '--x");
  // With the shortened echo the sentence comes to 21 + 225 + 7 = 253 bytes, which fits under 300.
  // An echo of the whole word would pass 122000.
  EXPECT_LT(usage_error({"--" + huge}).size(), 300u);
  // The looser bound leaves room for more text after the sentence, yet still fails if the
  // 122881-byte word is repeated in full.
  EXPECT_LT(usage_error({"send", dashed}).size(), 800u);
  // The size counts the value alone, without the `--json=` in front of it, so it is again 122880.
  EXPECT_EQ(usage_error({flag_valued}), "unexpected value '" + shown + "' for '--json' found; no more were expected");
  // Matches the start of the message and leaves out the reason that follows the option name. Here
  // too `--timeout=` isn't part of the counted size.
  EXPECT_TRUE(usage_error({"ring", "bob", valued}).starts_with("invalid value '" + shown + "' for '--timeout"));
}

TEST(CliGrammar, RootAndGlobalJson) {
  // An empty command line is valid: it resolves to the root itself and doesn't ask for a
  // subcommand.
  EXPECT_FALSE(json_flag({}));
  EXPECT_EQ(runner({}), cli_root());
  EXPECT_TRUE(json_flag({"--json"}));

  // The flag is taken before the first command word, between a group and its action, and at the
  // end. The `shell cmd` case has it ahead of the shell reference, since after the first OP word
  // it would be refused.
  for (const Args& args : {Args{"--json", "daemon", "status"}, Args{"daemon", "status", "--json"},
                           Args{"daemon", "--json", "status"}, Args{"endpoint", "access", "list", "--json"},
                           Args{"api", "capability", "--json"}, Args{"shell", "cmd", "--json", "t", "op"}}) {
    EXPECT_TRUE(json_flag(args)) << args[0];
  }
  EXPECT_EQ(runner({"kyt"}), command_of<kKytCommand>());
  EXPECT_EQ(runner({"whoami"}), command_of<kWhoamiCommand>());
}

TEST(CliGrammar, HelpAndVersionRequests) {
  // Filled in by the calls that are given its address. Calls without the pointer leave the last
  // value standing, so each check of it has to come right after the call it is about.
  bool long_form = false;
  // Groups that require an action show their help when given nothing of their own.
  for (std::string_view group : {"grant", "notif", "update", "adapter", "shell", "api"}) {
    // The expected text is the full command path joined by spaces, such as `kyt grant`. A group
    // with no action gets the short form, the same as `-h`.
    EXPECT_EQ(help_request({group}, &long_form), "kyt " + std::string(group));
    EXPECT_FALSE(long_form);
    // `--json` is global, so on either side of the group it doesn't count as input of the group's
    // own. By contrast `api --adapter x` does count, and gives the usage error listed in
    // UsageErrors.
    EXPECT_EQ(help_request({"--json", group}), "kyt " + std::string(group));
    EXPECT_EQ(help_request({group, "--json"}), "kyt " + std::string(group));
  }
  // The rule holds one level down as well: `endpoint` alone runs a command, but its subgroup
  // `access` needs an action.
  EXPECT_EQ(help_request({"endpoint", "access"}), "kyt endpoint access");

  // `-h` asks for the short form, while `--help` and the word `help` ask for the long one.
  // Alternating them also shows that long_form is written both ways and doesn't merely keep its
  // initial false.
  EXPECT_EQ(help_request({"-h"}, &long_form), "kyt");
  EXPECT_FALSE(long_form);
  EXPECT_EQ(help_request({"--help"}, &long_form), "kyt");
  EXPECT_TRUE(long_form);
  EXPECT_EQ(help_request({"help"}, &long_form), "kyt");
  EXPECT_TRUE(long_form);
  EXPECT_EQ(help_request({"help", "send"}, &long_form), "kyt send");
  EXPECT_TRUE(long_form);
  // Words after `help` are looked up from the group where it stands, so `shell help drive` and
  // `help shell drive` would name the same command.
  EXPECT_EQ(help_request({"shell", "help", "drive"}), "kyt shell drive");
  // The lookup goes down through as many levels as there are words, here endpoint, then access,
  // then allow.
  EXPECT_EQ(help_request({"help", "endpoint", "access", "allow"}), "kyt endpoint access allow");
  EXPECT_EQ(help_request({"help", "daemon", "brain"}), "kyt daemon brain");
  // The positional before `-h` has no effect on the result, and the flag goes back to false after
  // the long requests above.
  EXPECT_EQ(help_request({"send", "bob", "-h"}, &long_form), "kyt send");
  EXPECT_FALSE(long_form);
  // Help is answered before a missing required argument is noticed.
  EXPECT_EQ(help_request({"shell", "drive", "--help"}), "kyt shell drive");
  // A wrong word after `help` is a usage error and doesn't fall back to the help of the nearest
  // group.
  EXPECT_EQ(usage_error({"help", "nosuch"}), "unrecognized subcommand 'nosuch'");
  EXPECT_EQ(usage_error({"shell", "help", "nosuch"}), "unrecognized subcommand 'nosuch'");

  // The version request is a separate alternative of the parse result. It is recognised at the
  // root, even after `--json`, but `send --version` is an unexpected argument, as UsageErrors
  // checks.
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line(cli_root(), Args{"--version"})));
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line(cli_root(), Args{"-V"})));
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(parse_command_line(cli_root(), Args{"--json", "-V"})));
}

TEST(CliGrammar, SendRingReadyRcHowToSpoolAudit) {
  // `--deferred` is a second spelling of `--active-only`: it sets the same field. For that reason
  // UsageErrors expects the pair to be reported as `--active-only` used twice.
  auto send = record<CliCommand::Send>({"send", "bob", "--deferred"});
  EXPECT_EQ(send.target, "bob");
  EXPECT_TRUE(send.active_only);
  EXPECT_FALSE(send.idle_only);
  auto send2 = record<CliCommand::Send>({"send", "bob", "--active-only"});
  EXPECT_TRUE(send2.active_only);

  // All the options come before the target here, so flags must not swallow `bob` as a value.
  // `--json-payload=` ends right after the equals sign and supplies an empty text.
  auto full = record<CliCommand::Send>({"send", "--from", "me", "--idle-only", "--ephemeral", "--prefer-native",
                                        "--user-msg", "--json-payload=", "bob"});
  EXPECT_EQ(full.target, "bob");
  EXPECT_EQ(full.from, "me");
  EXPECT_TRUE(full.idle_only && full.ephemeral && full.prefer_native && full.user_msg);
  EXPECT_FALSE(full.force_native || full.active_only);
  EXPECT_EQ(full.json_payload, "");
  // An empty word also counts as a supplied value. Leaving the word out altogether is the error
  // that UsageErrors expects for `send bob --json-payload`.
  auto empty_payload = record<CliCommand::Send>({"send", "bob", "--json-payload", ""});
  EXPECT_EQ(empty_payload.json_payload, "");
  // A lone "-" is a value, not an option.
  EXPECT_EQ(record<CliCommand::Send>({"send", "-"}).target, "-");

  // Pairs a command line with the timeout it must produce, so that the default and the accepted
  // number spellings go through one check.
  struct RingCase {
    Args args;
    std::uint64_t timeout;
  };
  // With no option the timeout is 60. A leading plus and leading zeros are accepted, giving 5 and
  // 7. The last case is 2^64 - 1, the largest value that fits; UsageErrors holds the next number
  // up, which is refused.
  for (const RingCase& c : {RingCase{{"ring", "bob"}, 60}, RingCase{{"ring", "bob", "--timeout", "+5"}, 5},
                            RingCase{{"ring", "bob", "--timeout=007"}, 7},
                            RingCase{{"ring", "--timeout", "18446744073709551615", "bob"}, 18446744073709551615ull}}) {
    EXPECT_EQ(record<CliCommand::Ring>(c.args).timeout, c.timeout);
  }

  auto ready = record<CliCommand::Ready>({"ready", "me", "--once"});
  EXPECT_EQ(ready.id, "me");
  EXPECT_TRUE(ready.once);
  // Tests for absence: an option that wasn't typed must leave the field unset.
  EXPECT_FALSE(ready.subnet);

  // The topic is optional and free text. A word such as "anything" passes, so an unknown topic
  // isn't something the grammar reports.
  EXPECT_FALSE(record<CliCommand::HowTo>({"how-to"}).topic);
  EXPECT_EQ(record<CliCommand::HowTo>({"how-to", "anything"}).topic, "anything");

  // The flag comes before the id and must not consume it. `--take` and `--view` work alone, while
  // using both is refused in UsageErrors.
  auto rc = record<CliCommand::Rc>({"rc", "--take", "bob"});
  EXPECT_EQ(rc.id, "bob");
  EXPECT_TRUE(rc.take);
  EXPECT_FALSE(rc.view);

  // spool-audit's own --json is its flag; the global one stays false.
  EXPECT_FALSE(json_flag({"spool-audit", "x", "--json"}));
  // The field belongs to the SpoolAudit record, so code that needs this setting has to read it
  // there and not from the global flag.
  EXPECT_TRUE(record<CliCommand::SpoolAudit>({"spool-audit", "x", "--json"}).json);
}

TEST(CliGrammar, GrantNotifUpdateDaemon) {
  // Two record shapes appear in this test. The grant commands share one GrantAction record whose
  // action member holds an alternative per verb, so expect_alt picks it out. The notif, update and
  // daemon commands are read directly as their own types.
  auto add = expect_alt<GrantAction::Add>(record<GrantAction>({"grant", "add", "spawn-shell", "bob"}).action);
  EXPECT_EQ(add.capability, "spawn-shell");
  EXPECT_EQ(add.agent, "bob");
  EXPECT_FALSE(add.qualifier);
  auto revoke =
      expect_alt<GrantAction::Revoke>(record<GrantAction>({"grant", "revoke", "--qualifier", "q", "c", "a"}).action);
  // The option stands before both positionals, which are still filled in order: "c" is the
  // capability and "a" the agent.
  EXPECT_EQ(revoke.qualifier, "q");
  EXPECT_EQ(revoke.agent, "a");
  EXPECT_FALSE(expect_alt<GrantAction::List>(record<GrantAction>({"grant", "list"}).action).agent);

  auto dismiss = record<NotifAction::Dismiss>({"notif", "dismiss", "n-1"});
  EXPECT_EQ(dismiss.notif_id, "n-1");

  // A tag can be given without a channel, and the missing channel stays unset, which lets later
  // code tell "not asked for" from a chosen one.
  auto fetch = record<UpdateAction::Fetch>({"update", "fetch", "--tag", "v0.3.1", "--apply"});
  EXPECT_EQ(fetch.tag, "v0.3.1");
  EXPECT_TRUE(fetch.apply);
  EXPECT_FALSE(fetch.channel);
  EXPECT_TRUE(record<UpdateAction::Apply>({"update", "apply", "--finish"}).finish);

  // Bare `daemon` resolves to a command, unlike `grant` or `shell`, which answer with help when no
  // action follows.
  EXPECT_EQ(runner({"daemon"}), command_of<kDaemonCommand>());
  EXPECT_EQ(runner({"daemon", "run", "--detached"}), command_of<kDaemonRunCommand>());
  EXPECT_TRUE(record<DaemonAction::Run>({"daemon", "run", "--detached"}).detached);
  EXPECT_TRUE(record<DaemonAction::Stop>({"daemon", "stop", "--force"}).force);

  // Without options the record already holds generation 0 and the reason "cold", so these defaults
  // come from the parse itself.
  auto brain = record<DaemonAction::Brain>({"daemon", "brain"});
  EXPECT_EQ(brain.generation, 0u);
  EXPECT_EQ(brain.start_reason, "cold");
  // Replaces the whole record, so both values below come from this command line and not from the
  // earlier defaults.
  brain = record<DaemonAction::Brain>({"daemon", "brain", "--generation", "7", "--start-reason", "crash"});
  EXPECT_EQ(brain.generation, 7u);
  EXPECT_EQ(brain.start_reason, "crash");
  // The start reason is free text; the brain maps it.
  EXPECT_EQ(record<DaemonAction::Brain>({"daemon", "brain", "--start-reason", "Crash"}).start_reason, "Crash");

  // These are the names that must be known one level below `daemon`.
  for (std::string_view word : {"run", "start", "stop", "status", "brain"}) {
    EXPECT_TRUE(has_subcommand(command_of<kDaemonCommand>(), word)) << word;
  }
  // Names match in full and by case: "Run" and the prefix "stat" are unknown. "help" isn't listed
  // as a subcommand either, although the parser accepts it as a word.
  for (std::string_view word : {"", "Run", "restart", "help", "stat"}) {
    EXPECT_FALSE(has_subcommand(command_of<kDaemonCommand>(), word)) << word;
  }
}

TEST(CliGrammar, Shell) {
  // Returns the action by value, so the result stays usable after the temporary record it came
  // from is gone. Each caller then names the alternative it expects.
  auto shell = [](Args args) { return record<ShellAction>(args).action; };

  auto list = expect_alt<ShellAction::List>(shell({"shell", "list"}));
  EXPECT_FALSE(list.owner);
  EXPECT_EQ(expect_alt<ShellAction::List>(shell({"shell", "list", "--owner", "ep-a"})).owner, "ep-a");

  // One `shell cmd` line with the OP words and owner it must give. The shell reference has no
  // field because all the cases use "term-1".
  struct CmdCase {
    Args args;
    std::vector<std::string> op;
    OptText owner;
  };
  // A `--` right after the reference is a separator and is dropped: `term-1 -- restart --owner
  // ep-a` yields restart, --owner, ep-a and no owner. Once an OP word has been seen, `--` is kept,
  // so `run -- --owner=x` stays three words. An option the command doesn't know, such as `--now`,
  // goes through as an OP word. `-h` after `--` is plain text and doesn't ask for help. `--owner`
  // counts as the command's own option up to the first OP word.
  const std::vector<CmdCase> cmd_cases = {
      {{"shell", "cmd", "term-1"}, {}, std::nullopt},
      {{"shell", "cmd", "term-1", "restart", "--now"}, {"restart", "--now"}, std::nullopt},
      {{"shell", "cmd", "term-1", "--", "restart", "--owner", "ep-a"}, {"restart", "--owner", "ep-a"}, std::nullopt},
      {{"shell", "cmd", "term-1", "run", "--", "--owner=x"}, {"run", "--", "--owner=x"}, std::nullopt},
      {{"shell", "cmd", "--owner", "ep-a", "term-1", "restart", "--now"}, {"restart", "--now"}, "ep-a"},
      {{"shell", "cmd", "term-1", "--", "-x"}, {"-x"}, std::nullopt},
      {{"shell", "cmd", "term-1", "run", "--", "-x", "-h"}, {"run", "--", "-x", "-h"}, std::nullopt},
      {{"shell", "cmd", "term-1", "--owner", "o", "a", "b"}, {"a", "b"}, "o"},
  };
  for (const CmdCase& c : cmd_cases) {
    auto cmd = expect_alt<ShellAction::Cmd>(shell(c.args));
    EXPECT_EQ(cmd.shell_ref, "term-1");
    EXPECT_EQ(cmd.op, c.op);
    // Compares with nullopt in most cases, which catches an `--owner` among the OP words being
    // wrongly lifted out as the command's option.
    EXPECT_EQ(cmd.owner, c.owner);
  }
  // An option after the first OP word is never swallowed as one: the usage
  // error says where it goes.
  for (const auto& [args, option] : std::vector<std::pair<Args, std::string>>{
           {{"shell", "cmd", "term-1", "say", "hi", "--owner", "alice"}, "--owner"},
           {{"shell", "cmd", "term-1", "say", "--owner=alice"}, "--owner"},
           {{"shell", "cmd", "term-1", "say", "--json"}, "--json"}}) {
    // The commands' own options are refused at this point because passing them on silently would
    // change who or what the command applies to without notice.
    const std::string error = usage_error(args);
    // The error names the option without its value, so `--owner=alice` must be reported as
    // '--owner'. find() is compared with npos because other text surrounds the phrase.
    EXPECT_NE(error.find("'" + option + "' must come before the OP words"), std::string::npos) << error;
    // The message must also give the way to send such a word as part of the operation, which is
    // the separator form tested in cmd_cases.
    EXPECT_NE(error.find("put '--' before the first OP word"), std::string::npos) << error;
  }

  // The same command with `--type` in four places, once joined by an equals sign. The positionals
  // fill in their own order, reference first and payload second, wherever the option stands.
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
  // Neither text nor file is required by the grammar, so an empty send parses and both fields are
  // unset.
  auto send = expect_alt<ShellAction::Send>(shell({"shell", "send", "term-1"}));
  EXPECT_FALSE(send.text);
  EXPECT_FALSE(send.file);
  // Text and file may be given together. Each argument stays whole, so the spaces in "hello world"
  // and "a b.txt" don't split them.
  send = expect_alt<ShellAction::Send>(shell({"shell", "send", "term-1", "hello world", "--file", "a b.txt"}));
  EXPECT_EQ(send.text, "hello world");
  EXPECT_EQ(send.file, std::filesystem::path("a b.txt"));
  // The direction is free text at this stage: "sideways" parses, and a wrong direction has to be
  // caught by the code that uses the record.
  EXPECT_EQ(expect_alt<ShellAction::Tunnel>(shell({"shell", "tunnel", "term-1", "sideways"})).direction, "sideways");
  auto spawn = expect_alt<ShellAction::Spawn>(shell({"shell", "spawn", "ad", "--alias", "x", "--owner", "o"}));
  EXPECT_EQ(spawn.adapter, "ad");
  EXPECT_EQ(spawn.alias, "x");
  EXPECT_EQ(spawn.owner, "o");
  // --owner is accepted by every action.
  for (const Args& args : {Args{"shell", "teardown", "t", "--owner", "o"}, Args{"shell", "relink", "--owner", "o", "t"},
                           Args{"shell", "tunnel", "t", "recv", "--owner", "o"}}) {
    // The returned record is dropped, since what matters here is that these lines parse as shell
    // actions with the option before or after the positionals.
    record<ShellAction>(args);
  }
}

TEST(CliGrammar, Subnet) {
  // Bare `subnet` runs a command of its own and doesn't answer with help.
  EXPECT_EQ(runner({"subnet"}), command_of<kSubnetCommand>());

  auto status = record<SubnetAction::Status>({"subnet", "status"});
  EXPECT_FALSE(status.name);
  EXPECT_FALSE(status.nodes);
  // `--nodes` takes no value, so "home" right after it must still become the name.
  for (const Args& args : {Args{"subnet", "status", "home", "--nodes"}, Args{"subnet", "status", "--nodes", "home"}}) {
    status = record<SubnetAction::Status>(args);
    EXPECT_EQ(status.name, "home");
    EXPECT_TRUE(status.nodes);
  }

  // The flag splits the list on the command line but not in the record: n1, n2 and n3 arrive
  // together and in order.
  auto revoke = record<SubnetAction::Revoke>({"subnet", "revoke", "n1", "--force-rotate-seed", "n2", "n3"});
  EXPECT_EQ(revoke.nodes, (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_TRUE(revoke.force_rotate_seed);

  auto join = record<SubnetAction::Join>({"subnet", "join"});
  EXPECT_FALSE(join.name);
  EXPECT_FALSE(join.code);
  // Six digits aren't enforced by the parser. "12ab" gets through as typed, so a malformed code is
  // for the code after parsing to refuse.
  EXPECT_EQ(record<SubnetAction::Join>({"subnet", "join", "--code", "12ab"}).code, "12ab");

  EXPECT_FALSE(record<SubnetAction::Notify>({"subnet", "notify"}).body);
  // `--` ends the options, which lets a body start with a dash. Without it, `subnet notify -x` is
  // an unexpected argument.
  EXPECT_EQ(record<SubnetAction::Notify>({"subnet", "notify", "--", "-x"}).body, "-x");

  auto detach = record<SubnetAction::Detach>({"subnet", "detach", "home"});
  EXPECT_EQ(detach.name, "home");
  EXPECT_FALSE(detach.save);
  // Detach and Attach are separate record types with the same two inputs, so the flag is checked
  // off in one and on in the other.
  EXPECT_TRUE(record<SubnetAction::Attach>({"subnet", "attach", "--save", "home"}).save);

  EXPECT_TRUE(json_flag({"subnet", "status", "--json"}));
}

TEST(CliGrammar, Adapter) {
  auto adapter = [](Args args) { return record<AdapterAction>(args).action; };

  auto add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add"}));
  // Checks that no source was given and that the bare command still parses. The optional fields
  // are tested for presence, not for their contents.
  EXPECT_FALSE(add.path || add.github || add.release || add.tag || add.asset);
  EXPECT_FALSE(add.gh || add.https);
  add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--release", "user/repo", "--gh"}));
  EXPECT_TRUE(add.gh);
  EXPECT_FALSE(add.https);
  // `--https` is accepted without a release, so the grammar ties neither transport flag to
  // `--release`. It does refuse the two flags together.
  EXPECT_TRUE(expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--https"})).https);
  // A path and `--github` can be combined as far as the grammar goes, so choosing between sources,
  // or refusing both, is left to later code.
  add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "./dir", "--github", "user/repo"}));
  EXPECT_EQ(add.path, "./dir");
  EXPECT_EQ(add.github, "user/repo");
  // An asset without a release also parses, and the release field must stay unset instead of
  // taking a default.
  add = expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--asset", "x.tar"}));
  EXPECT_EQ(add.asset, "x.tar");
  EXPECT_FALSE(add.release);
  EXPECT_EQ(expect_alt<AdapterAction::Add>(adapter({"adapter", "add", "--tag=1.0"})).tag, "1.0");

  // The event is a single argument with spaces, quotes and angle brackets. It must come back byte
  // for byte, with nothing trimmed or unescaped.
  auto proof = expect_alt<AdapterAction::TranslateProof>(
      adapter({"adapter", "translate-proof", "my", "--event", "<EVENT type=\"msg\">hi there</EVENT>"}));
  EXPECT_EQ(proof.event, "<EVENT type=\"msg\">hi there</EVENT>");

  EXPECT_FALSE(expect_alt<AdapterAction::Update>(adapter({"adapter", "update"})).name);
  EXPECT_EQ(expect_alt<AdapterAction::Update>(adapter({"adapter", "update", "foo"})).name, "foo");

  // `--clear` is a plain flag, so the word after it is still the target. If it ever took a value,
  // the first order would lose "my".
  for (const Args& args : {Args{"adapter", "use", "--clear", "my"}, Args{"adapter", "use", "my", "--clear"}}) {
    auto use = expect_alt<AdapterAction::Use>(adapter(args));
    EXPECT_TRUE(use.clear);
    EXPECT_EQ(use.target, "my");
  }
  // Three required positionals fill by position: option, key, value. With two words, UsageErrors
  // expects `<VALUE>` to be reported missing.
  auto set = expect_alt<AdapterAction::SetString>(adapter({"adapter", "set-string", "a:p", "hook.x", "v"}));
  EXPECT_EQ(set.option, "a:p");
  EXPECT_EQ(set.value, "v");
  // The alternative's type is all there is to check here, so its presence in the variant is tested
  // without taking it out.
  EXPECT_TRUE(std::holds_alternative<AdapterAction::List>(adapter({"adapter", "list"})));
  EXPECT_TRUE(json_flag({"adapter", "version", "foo", "--json"}));
}

TEST(CliGrammar, Endpoint) {
  // Bare `endpoint` resolves to a command, while its subgroup `access` on its own asks for help.
  EXPECT_EQ(runner({"endpoint"}), command_of<kEndpointCommand>());

  // Nothing is required for `endpoint run`, so choosing an adapter or id can be left until after
  // parsing.
  auto run = record<EndpointAction::Run>({"endpoint", "run"});
  EXPECT_FALSE(run.adapter || run.id || run.resume || run.subnet);
  EXPECT_FALSE(run.create || run.start || run.attach || run.view);
  run = record<EndpointAction::Run>({"endpoint", "run", "--resume", "s1", "--view"});
  EXPECT_EQ(run.resume, "s1");
  EXPECT_TRUE(run.view);
  // `--create` goes with `--start`. The refused pairs are in UsageErrors: any two of start, attach
  // and view, and create with resume.
  run = record<EndpointAction::Run>({"endpoint", "run", "--create", "--start"});
  EXPECT_TRUE(run.create && run.start);

  // The subnet is required although it is written as an option. It may stand before, between or
  // after the two positionals, and the source still comes before the new id.
  for (const Args& args : {Args{"endpoint", "fork", "--subnet", "s", "a", "b"},
                           Args{"endpoint", "fork", "a", "--subnet", "s", "b"},
                           Args{"endpoint", "fork", "a", "b", "--subnet", "s", "--delete-source"}}) {
    auto fork = record<EndpointAction::Fork>(args);
    EXPECT_EQ(fork.src, "a");
    EXPECT_EQ(fork.new_id, "b");
    EXPECT_EQ(fork.subnet, "s");
  }

  // The id may be left out for `shutdown`, whereas `stop` and `suspend` refuse a line without one.
  EXPECT_FALSE(record<EndpointAction::Shutdown>({"endpoint", "shutdown"}).id);
  auto access_list = record<AccessAction>({"endpoint", "access", "list"});
  EXPECT_FALSE(expect_alt<AccessAction::List>(access_list.action).endpoint);
  auto allow =
      expect_alt<AccessAction::Allow>(record<AccessAction>({"endpoint", "access", "allow", "ep", "abcd"}).action);
  EXPECT_EQ(allow.endpoint, "ep");
  EXPECT_EQ(allow.node, "abcd");

  // A leading plus is accepted for `--last` as it is for the ring timeout, so "+1" reads as 1.
  auto digest = record<EndpointAction::Digest>({"endpoint", "digest", "x", "--last", "+1"});
  EXPECT_EQ(digest.last, 1u);
  EXPECT_FALSE(digest.after);
  EXPECT_FALSE(digest.follow);
  digest = record<EndpointAction::Digest>(
      {"endpoint", "digest", "x", "--follow", "--last", "0", "--after", "18446744073709551615"});
  // A typed 0 must survive as a value. It isn't the same as leaving the option out, which the
  // previous record shows for after.
  EXPECT_EQ(digest.last, 0u);
  EXPECT_EQ(digest.after, 18446744073709551615ull);
  EXPECT_TRUE(digest.follow);

  auto description = record<EndpointAction::Description>({"endpoint", "description"});
  // The subcommand is optional here, so the record's action may be unset and has to be tested
  // before it is used.
  EXPECT_FALSE(description.action);
  // An empty text satisfies the required `<TEXT>`, both before and after `--id me`. Leaving the
  // word out is an error, so an empty description can be asked for on purpose.
  for (const Args& args : {Args{"endpoint", "description", "set", "", "--id", "me"},
                           Args{"endpoint", "description", "set", "--id", "me", ""}}) {
    auto d = record<EndpointAction::Description>(args);
    // ASSERT, not EXPECT, because the next statement dereferences the optional. Going on with an
    // unset action would be undefined behaviour.
    ASSERT_TRUE(d.action);
    auto set = expect_alt<DescriptionAction::Set>(d.action->action);
    EXPECT_EQ(set.text, "");
    EXPECT_EQ(set.id, "me");
  }
  // `show` takes the id as a positional, while `set` takes it as `--id`. UsageErrors checks that
  // `show --id x` is refused.
  auto show = record<EndpointAction::Description>({"endpoint", "description", "show", "me"});
  EXPECT_EQ(expect_alt<DescriptionAction::Show>(show.action->action).id, "me");

  auto role = record<EndpointAction::Role>({"endpoint", "role"});
  EXPECT_FALSE(role.id || role.overwrite);
  // A path is taken as the system gives it, even when it is not UTF-8.
  role = record<EndpointAction::Role>({"endpoint", "role", "--overwrite", "/no/such/\xff"});
  // The byte 0xff can't occur in UTF-8, so this would fail if the path went through the check that
  // text arguments get.
  EXPECT_EQ(role.overwrite, std::filesystem::path("/no/such/\xff"));

  for (std::string_view word : {"list", "run", "fork", "suspend", "wake", "shutdown", "stop", "rename", "purge",
                                "digest", "access", "description", "role"}) {
    EXPECT_TRUE(has_subcommand(command_of<kEndpointCommand>(), word)) << word;
  }
  // Only the level right below `endpoint` is searched: "allow" belongs to `access`, while "set"
  // and "show" belong to `description`. "desc" shows that abbreviations aren't expanded.
  for (std::string_view word : {"", "List", "desc", "set", "allow", "show"}) {
    EXPECT_FALSE(has_subcommand(command_of<kEndpointCommand>(), word)) << word;
  }
  // The nested group answers for its own names, again with case counted.
  EXPECT_TRUE(DescriptionAction::has_subcommand("set"));
  EXPECT_FALSE(DescriptionAction::has_subcommand("Set"));
}

TEST(CliGrammar, Api) {
  // Returns the whole record, not just the action, because `--adapter` is stored next to the
  // command. This is why the checks below reach through command.command.
  auto api = [](Args args) { return record<ApiArgs>(args); };

  // `--adapter` belongs to `api` itself, so it has to come before the subcommand. After `listen`
  // it is an unexpected argument.
  ApiArgs listen = api({"api", "--adapter", "a:b", "listen", "x"});
  EXPECT_EQ(listen.adapter, "a:b");
  auto l = expect_alt<ApiCommand::Listen>(listen.command.command);
  EXPECT_EQ(l.id, "x");
  EXPECT_FALSE(l.parent_pid || l.subnet);
  EXPECT_FALSE(l.once);

  auto seed =
      expect_alt<ApiCommand::Seed>(api({"api", "seed", "--pid", "4294967295", "--session-id", "s"}).command.command);
  // 4294967295 is 2^32 - 1, the largest accepted pid. UsageErrors holds the next number, which
  // must be refused and not wrap to 0.
  EXPECT_EQ(seed.pid, 4294967295u);
  EXPECT_EQ(seed.session_id, "s");

  auto bind = expect_alt<ApiCommand::Bind>(api({"api", "bind", "x"}).command.command);
  // With no `--type` the record carries "live_agent", so the default is set during parsing.
  EXPECT_EQ(bind.endpoint_type, "live_agent");
  EXPECT_FALSE(bind.bind_session || bind.subnet || bind.auth.token || bind.auth.session_id);
  // Two session options must not be mixed up: `--set-session-id` fills bind_session, while
  // `--session-id` fills the session id inside auth.
  bind = expect_alt<ApiCommand::Bind>(
      api({"api", "bind", "x", "--type", "gateway", "--set-session-id", "s2"}).command.command);
  EXPECT_EQ(bind.endpoint_type, "gateway");
  EXPECT_EQ(bind.bind_session, "s2");

  auto state = expect_alt<ApiCommand::State>(
      api({"api", "state", "idle", "x", "--token", "t", "--session-id", ""}).command.command);
  EXPECT_EQ(state.state, "idle");
  EXPECT_EQ(state.auth.token, "t");
  // An empty session id is passed on as given, and isn't turned into a missing one or an error.
  EXPECT_EQ(state.auth.session_id, "");

  // `--to-session-id` fills to_session. With mode "compact" it is mandatory, and UsageErrors has
  // the same line without it.
  auto boundary = expect_alt<ApiCommand::Boundary>(
      api({"api", "boundary", "compact", "x", "--to-session-id", "s9"}).command.command);
  EXPECT_EQ(boundary.mode, "compact");
  EXPECT_EQ(boundary.to_session, "s9");

  // As with `shell tunnel`, an unknown direction gets through the parser. The state and mode words
  // differ in this, since they are checked against a fixed list.
  EXPECT_EQ(expect_alt<ApiCommand::Tunnel>(api({"api", "tunnel", "x", "sideways", "--link", "l"}).command.command)
                .direction,
            "sideways");
  EXPECT_FALSE(expect_alt<ApiCommand::EndpointInfo>(api({"api", "endpoint-info"}).command.command).id);
  EXPECT_EQ(expect_alt<ApiCommand::EndpointInfo>(api({"api", "endpoint-info", "x"}).command.command).id, "x");

  auto poll = expect_alt<ApiCommand::Poll>(api({"api", "poll", "x"}).command.command);
  EXPECT_FALSE(poll.include_deferred);
  EXPECT_FALSE(poll.link);
  // Deferred items are opt-in: the flag is false in the bare poll above and true just when typed.
  poll = expect_alt<ApiCommand::Poll>(api({"api", "poll", "x", "--include-deferred", "--link", "l"}).command.command);
  EXPECT_TRUE(poll.include_deferred);
  EXPECT_EQ(poll.link, "l");

  // The payload is the second positional, and `--type` must be present, or the line is refused
  // with `--type <TYPE>` reported as missing.
  auto emit = expect_alt<ApiCommand::Emit>(
      api({"api", "emit", "x", "hello", "--type", "t", "--link", "l"}).command.command);
  EXPECT_EQ(emit.payload, "hello");
  EXPECT_EQ(emit.type, "t");
  EXPECT_TRUE(std::holds_alternative<ApiCommand::Capability>(api({"api", "capability"}).command.command));
  // `--link` fills link_token in this record, whereas Poll keeps the same option in a field called
  // link.
  EXPECT_EQ(expect_alt<ApiCommand::BindShell>(api({"api", "bind-shell", "--link", "tok"}).command.command).link_token,
            "tok");
}

TEST(CliGrammar, TextMustBeUtf8) {
  // Checks that some error is reported and leaves its wording open. 0xff is invalid anywhere in
  // UTF-8.
  EXPECT_NE(usage_error({"send", "bo\xff"}), "");
  // 0xc3 opens a two-byte sequence whose second byte must lie in 0x80 to 0xbf, and '(' is 0x28.
  // Option values are therefore checked as well as positionals.
  EXPECT_NE(usage_error({"send", "bob", "--from", "\xc3("}), "");
  // 0xc3 0xb6 is a valid sequence and must come back unchanged. The literal is split because a hex
  // escape takes in all the hex digits that follow, so the last 'b' would otherwise become part of
  // \xb6.
  EXPECT_EQ(record<CliCommand::Send>({"send", "b\xc3\xb6" "b"}).target, "b\xc3\xb6" "b");
}

}  // namespace
}  // namespace kyt::cli
