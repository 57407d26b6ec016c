// The real `kyt` binary: version, help texts and their goldens, usage
// errors, groups given alone, commands this build cannot run yet, colour and
// a closed standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "kyt/command_table.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::cli {
namespace {

using Words = std::vector<std::string>;

// `kyt <args>` in a fresh data home and runtime folder of its own: even a
// command expected to stop at its arguments must not reach the real ones.
kyt::testing::ProcessResult run_kyt(const Words& args, const kyt::testing::EnvOverrides& extra = {}) {
  // Each call builds its own KytEnv, so nothing one command leaves behind is seen by the next. A
  // test whose commands must share a data home has to hold one KytEnv itself and call run on it.
  return kyt::testing::KytEnv().run(args, extra);
}

// Labels failures with the command line: {"send", "bob"} gives "kyt send bob", and no words at all
// give "kyt". Words are not quoted, so the result is for reading, not for running.
std::string joined(const Words& words) {
  std::string out = "kyt";
  for (const std::string& w : words) out += " " + w;
  return out;
}

// The output is compared whole, so the version number is pinned here. ColourFollowsTheEnvironment
// and the daemon's status test pin it too, and the three have to change together.
TEST(KytBinary, VersionAndProductName) {
  // The last case shows that --json leaves the version as plain text.
  for (const Words& args : {Words{"--version"}, Words{"-V"}, Words{"--json", "--version"}}) {
    auto r = run_kyt(args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.out, "kyt 0.30.5\n");
    EXPECT_EQ(r.err, "");
  }
  // Here kyt is also a command word, one that the help leaves out (see
  // CommandHelpTextsAsSpecified).
  auto r = run_kyt({"kyt"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "Kytheral\n");
  EXPECT_EQ(r.err, "");
}

TEST(KytBinary, RootHelpGroupsAndColumns) {
  auto r = run_kyt({"--help"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // The whole text has to match, spaces included. Both command lists start their descriptions in
  // the same column, wide enough for "endpoint" (8 letters and 2 spaces), so "adapter" (7 letters)
  // is followed by 3 spaces although no name in its own list is longer.
  const std::string expected_top =
      "kyt — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent lifecycle, "
      "terminal hosting, P2P networking, seamless self-update. Docs: https://github.com/Dornwick/kyt-releases\n"
      "\n"
      "Usage: kyt [OPTIONS] [COMMAND]\n"
      "\n"
      "User commands:\n"
      "  adapter   Adapter registration: what this node can drive/launch\n"
      "  daemon    The per-machine daemon: run, stop, or read node status\n"
      "  grant     Consent grant store: gated capabilities held on this node\n"
      "  help      Print this message or the help of the given subcommand(s)\n"
      "  notif     Inspect and acknowledge notifications\n"
      "  rc        Attach a local terminal to a broker-held endpoint PTY\n"
      "  subnet    Subnet membership: status, create, show-code\n"
      "  update    Self-update operations\n"
      "\n"
      "Agent commands:\n"
      "  api       Harness-contract inbound surface (hook entry points)\n"
      "  endpoint  Endpoint operations: list, lifecycle, fork, digest, access\n"
      "  how-to    Task-oriented instructions for agents: how-to <topic>\n"
      "  ready     Become reachable: register the perch and listen (blocks)\n"
      "  ring      Send and block for a reply (body read from stdin)\n"
      "  send      Send a message (body read from stdin); fire-and-forget\n"
      "  shell     Shell instances: mint, list, drive, tear down owned surfaces\n"
      "  whoami    Print this session's own perch id\n"
      "\n"
      "Options:\n"
      "      --json     Emit machine-readable JSON instead of the human view. Honored by the read/status commands "
      "(list, whoami, status, description, role, the *-list queries, how-to); action commands ignore it\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n";
  EXPECT_EQ(r.out, expected_top);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // `-h`, `help` and the bare command (plus one line feed) show the same.
  EXPECT_EQ(run_kyt({"-h"}).out, r.out);
  EXPECT_EQ(run_kyt({"help"}).out, r.out);
  auto bare = run_kyt({});
  EXPECT_TRUE(bare.exited_with(0)) << bare.describe();
  EXPECT_EQ(bare.out, r.out + "\n");
  // A global option without a command still counts as the bare command, extra line feed included,
  // and --json does not turn the help into JSON.
  auto bare_json = run_kyt({"--json"});
  EXPECT_EQ(bare_json.out, r.out + "\n");
}

TEST(KytBinary, CommandHelpTextsAsSpecified) {
  // Only the beginning of each output is given here; HelpMatchesGoldens compares the texts to
  // their ends.
  struct Case {
    Words args;
    std::string prefix;
  };
  // The ring rows show the two forms of help: -h gives the summary without a full stop and goes
  // straight to the usage line, while --help ends the summary with a full stop and adds the longer
  // text. "help ring" has the full stop, so it is the long form.
  const std::vector<Case> cases = {
      {{"ring", "--help"},
       "Send and block for a reply (body read from stdin).\n\nThe reply body is printed to stdout; gives up after "
       "--timeout seconds. It reaches endpoints of this machine only: a target on another machine is refused "
       "(RING_LOCAL_ONLY, exit 1); kyt send reaches it there.\n\nUsage: kyt ring [OPTIONS] <TARGET>\n"},
      {{"ring", "-h"}, "Send and block for a reply (body read from stdin)\n\nUsage: kyt ring [OPTIONS] <TARGET>\n"},
      {{"help", "ring"}, "Send and block for a reply (body read from stdin).\n\n"},
      {{"rc", "--help"},
       "Attach a local terminal to a broker-held endpoint PTY.\n\nConnects to a kyt-hosted session and drives it as "
       "a terminal. Local is the degenerate single-node case of the cross-node attach (one pump, loopback peer). "
       "In control (the default, or --take) detach with the ctrl-b prefix then d (ctrl-b ctrl-b sends a literal "
       "ctrl-b); detaching leaves the session running on the broker. Inside tmux, whose prefix is ctrl-b too, tmux "
       "takes the first one: press ctrl-b twice, then d (and ctrl-b four times for a literal ctrl-b). --view "
       "watches read-only: it reads no keys at all, so ctrl-b d does nothing there and ctrl-c leaves."},
      {{"shell", "help"},
       "Shell instances: mint, list, drive, tear down owned surfaces.\n\nThe driven surfaces this agent owns. spawn "
       "MINTS a new instance identity (<adapter>-<n>) — it is not the online switch; bringing an existing offline "
       "instance back is relink / persistent / wake.\n\nUsage: kyt shell [OPTIONS] <COMMAND>\n\nCommands:\n"
       "  spawn     Mint a NEW shell instance"},
      {{"update", "fetch", "-h"},
       "Fetch the latest signed release from the GitHub origin and stage it (then kyt update apply). Bootstraps a "
       "node with no peer to pull from\n\nUsage: kyt update fetch [OPTIONS]\n"},
      {{"endpoint", "role", "--help"},
       "Show or set the endpoint's durable role — a broad statement of purpose stored in the mind "
       "(tracked/agents/<id>/live-role.md), which replicates with the agent and renders FIRST at start-transition "
       "context injection. Bare role prints the current role; --overwrite <file> replaces it from a file. This is the "
       "sole writer of the role — no automated path (reconcile / echo-commune / signoff) ever mutates it\n\n"},
      {{"shell", "drive", "-h"}, "Drive the shell with a typed, EPHEMERAL control payload"},
  };
  for (const Case& c : cases) {
    auto r = run_kyt(c.args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    // substr cuts at the end of the text, so an output shorter than the prefix fails the
    // comparison and is printed, and nothing is thrown.
    EXPECT_EQ(r.out.substr(0, c.prefix.size()), c.prefix) << joined(c.args);
  }
  // The help command gives the long form both at the root and inside a group.
  EXPECT_EQ(run_kyt({"help", "send"}).out, run_kyt({"send", "--help"}).out);
  EXPECT_EQ(run_kyt({"shell", "help", "drive"}).out, run_kyt({"shell", "drive", "--help"}).out);

  // Hidden commands, actions and arguments are listed nowhere.
  auto contains_line_starting = [](const std::string& text, const std::string& start) {
    // Matching only at the start of a line keeps a mention inside a description from counting as a
    // listing, so the patterns below carry the indent of the list they look in.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(start)) return true;
    }
    return false;
  };
  // The two leading spaces matter: the root help has a line that begins with "kyt" and a usage
  // line that holds it, and neither may match.
  EXPECT_FALSE(contains_line_starting(run_kyt({"--help"}).out, "  kyt "));
  EXPECT_FALSE(contains_line_starting(run_kyt({"--help"}).out, "  spool-audit"));
  EXPECT_FALSE(contains_line_starting(run_kyt({"daemon", "--help"}).out, "  brain"));
  // This check and the one for --active-only keep the negative ones honest: if the indent of the
  // lists changed, the EXPECT_FALSE lines would pass without testing anything.
  EXPECT_TRUE(contains_line_starting(run_kyt({"daemon", "--help"}).out, "  status"));
  EXPECT_FALSE(contains_line_starting(run_kyt({"daemon", "run", "--help"}).out, "      --detached"));
  EXPECT_FALSE(contains_line_starting(run_kyt({"send", "--help"}).out, "      --deferred"));
  EXPECT_TRUE(contains_line_starting(run_kyt({"send", "--help"}).out, "      --active-only"));

  // Hidden means left out of the lists only; asked for by name, the command still explains itself,
  // defaults included.
  auto brain = run_kyt({"daemon", "brain", "--help"}).out;
  EXPECT_NE(brain.find("--generation <GENERATION>"), std::string::npos);
  EXPECT_NE(brain.find("[default: 0]"), std::string::npos);
  EXPECT_NE(brain.find("[default: cold]"), std::string::npos);
}

// Every command line here is a usage error: exit 2, nothing on standard
// output, the report on standard error.
TEST(KytBinary, UsageErrorsExit2) {
  // The cases are meant to fail for different reasons: an unknown word, a missing target, options
  // that exclude each other, a value given to a flag. The generation number is 2^64, one more than
  // an unsigned 64-bit integer can hold.
  const std::vector<Words> cases = {
      {"sned"},
      {"--bogus"},
      {"send"},
      {"send", "bob", "--idle-only", "--deferred"},
      {"ring", "bob", "--timeout", "-5"},
      {"rc", "bob", "--view", "--take"},
      {"daemon", "restart"},
      {"daemon", "brain", "--generation", "18446744073709551616"},
      {"shell", "drive", "term-1", "blob"},
      {"subnet", "create"},
      {"adapter", "add", "--gh", "--https"},
      {"endpoint", "fork", "a", "b"},
      {"api", "--adapter", "x"},
      {"api", "state", "Busy", "x"},
      {"help", "nosuch"},
      {"send", "bob", "--ephemeral=1"},
      {"shell", "cmd", "lamp-0", "say", "hi", "--owner", "alice"},
  };
  for (const Words& args : cases) {
    auto r = run_kyt(args);
    EXPECT_TRUE(r.exited_with(2)) << joined(args) << "\n" << r.describe();
    EXPECT_EQ(r.out, "") << joined(args);
    EXPECT_TRUE(r.err.starts_with("error: ")) << joined(args) << "\n" << r.err;
  }
  // The loop checks only how the report begins; this pins the full wording. The command line says
  // --deferred, which the help does not list, and the report names --active-only, which it does.
  auto r = run_kyt({"send", "bob", "--idle-only", "--deferred"});
  EXPECT_EQ(r.err,
            "error: the argument '--idle-only' cannot be used with '--active-only'\n\n"
            "Usage: kyt send [OPTIONS] <TARGET>\n\n"
            "For more information, try '--help'.\n");
  // An option after the operation's words is not taken as one of them.
  r = run_kyt({"shell", "cmd", "lamp-0", "say", "hi", "--owner", "alice"});
  EXPECT_TRUE(r.err.starts_with("error: '--owner' must come before the OP words: every word from the first OP word on "
                                "is taken as one\n\n  tip: to pass '--owner' as an OP word, put '--' before the first "
                                "OP word\n"))
      << r.err;
}

// With no way to find a data home (no KYT_HOME, XDG_DATA_HOME nor HOME),
// a command that needs one says so in one outcome line naming the three ways
// and exits as a usage error does; one that needs none still runs.
TEST(KytBinary, NoDataHomeIsOneLineNamingTheWaysToGiveOne) {
  // All three have to go, since any one of them is enough to find a data home. std::nullopt stands
  // for a variable that is absent, not one that is empty.
  const kyt::testing::EnvOverrides no_home = {
      {"KYT_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
  const std::vector<Words> cases = {
      {"daemon", "status"}, {"daemon", "start"}, {"send", "bob"}, {"endpoint", "list"},
      {"subnet", "status"}, {"api", "listen", "l1"},
  };
  for (const Words& args : cases) {
    auto r = run_kyt(args, no_home);
    EXPECT_TRUE(r.exited_with(2)) << joined(args) << "\n" << r.describe();
    // The exit code is that of a usage error but the form is not: there is no "error: " in front
    // and no usage block after it, and the line is the same whichever command was given.
    EXPECT_EQ(r.err,
              "DATA_HOME_UNSET: no data home: set KYT_HOME (the data home itself), XDG_DATA_HOME (an absolute "
              "folder; the data home is then $XDG_DATA_HOME/kyt-core) or HOME (then ~/.local/share/kyt-core)\n")
        << joined(args);
  }
  EXPECT_TRUE(run_kyt({"--version"}, no_home).exited_with(0));
}

TEST(KytBinary, GroupsGivenAloneShowTheirHelp) {
  // The list also holds a group inside a group (endpoint access) and a group behind a global
  // option.
  for (const Words& args : {Words{"grant"}, Words{"notif"}, Words{"update"}, Words{"adapter"}, Words{"shell"},
                            Words{"api"}, Words{"endpoint", "access"}, Words{"--json", "grant"}}) {
    auto r = run_kyt(args);
    EXPECT_TRUE(r.exited_with(0)) << joined(args) << "\n" << r.describe();
    EXPECT_EQ(r.err, "");
    // The flag goes last, so {"--json", "grant"} is compared with "kyt --json grant -h": a group
    // given alone shows the short form.
    Words with_h = args;
    with_h.push_back("-h");
    EXPECT_EQ(r.out, run_kyt(with_h).out) << joined(args);
    // Two empty outputs would be equal as well; this makes sure that a list of commands was
    // printed.
    EXPECT_NE(r.out.find("Commands:\n"), std::string::npos);
  }
}

TEST(KytBinary, ColourFollowsTheEnvironment) {
  // 36 switches the foreground to cyan and 39 puts back the default foreground, leaving other
  // attributes as they are; a full reset (code 0) would not match.
  const std::string cyan_topic = "\x1b[36mhow-to <topic>\x1b[39m";
  // With both variables set, CLICOLOR_FORCE wins over NO_COLOR.
  auto forced = run_kyt({"--help"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  EXPECT_NE(forced.out.find(cyan_topic), std::string::npos) << forced.out;
  auto plain = run_kyt({"--help"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // The value counts, not just the presence of the variable: "0" does not force colour.
  auto zero = run_kyt({"--help"}, {{"CLICOLOR_FORCE", "0"}});
  EXPECT_EQ(zero.out.find('\x1b'), std::string::npos);
  // The version text is never rendered.
  EXPECT_EQ(run_kyt({"--version"}, {{"CLICOLOR_FORCE", "1"}}).out, "kyt 0.30.5\n");
}

// Where a child's standard output or error goes.
enum class Sink { Capture, ClosedPipe, DevFull };

// spawn_kyt also returns a default Spawned when a sink cannot be opened or the program cannot be
// started. Its -1 cannot be taken for a real exit code, as WEXITSTATUS gives 0 to 255.
struct Spawned {
  int code = -1;     // exit code, -1 when the child did not exit normally
  std::string err;   // standard error, when captured
};

// Runs the binary with `args`, its standard output and error sent to the
// given sinks; a closed pipe is one whose reader is gone before the child
// starts.
Spawned spawn_kyt(const Words& args, Sink out_sink, Sink err_sink) {
  // The first index is the stream (0 output, 1 error), the second the end: [0] is read by this
  // test, [1] is written by the child. -1 means there is no such end.
  int fds[2][2] = {{-1, -1}, {-1, -1}};
  Sink sinks[2] = {out_sink, err_sink};
  for (int i = 0; i < 2; ++i) {
    if (sinks[i] == Sink::DevFull) {
      // On Linux every write to /dev/full fails with ENOSPC. It has no end to read, so fds[i][0]
      // stays -1.
      fds[i][1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (::pipe2(fds[i], O_CLOEXEC) == 0 && sinks[i] == Sink::ClosedPipe) {
      ::close(fds[i][0]);
      // The reading loop skips a sink marked -1. With the old number left in place it would read
      // from and close a descriptor that is already closed, or that has since been given to
      // something else.
      fds[i][0] = -1;
    }
    if (fds[i][1] < 0) return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copies at 1 and 2 open across the exec, while the originals, opened with
  // O_CLOEXEC, close there. The child is thus left with the sinks as its standard streams and no
  // spare pipe ends.
  posix_spawn_file_actions_adddup2(&actions, fds[0][1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1][1], 2);
  std::string binary = kyt::testing::kyt_binary().string();
  std::vector<char*> argv{binary.data()};
  // argv needs writable char pointers and args is const, hence the copy. The pointers lead into
  // these strings, so neither binary nor copy may change or go away before posix_spawn returns.
  Words copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A named object rather than a temporary, so that it lives past the waitpid below: the child
  // runs with this world's folders.
  const kyt::testing::KytEnv world;
  std::vector<std::string> env = kyt::testing::apply_env(kyt::testing::clean_env(), world.overrides());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not report through errno, so rc is what
  // the later steps check.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // This must come before the reading: while the test itself held a write end, read would wait for
  // more and never report the end of the output.
  for (auto& fd : fds) ::close(fd[1]);
  Spawned result;
  char buf[4096];
  // Both streams are drained before waitpid, because a child that fills a pipe sleeps in its write
  // until somebody reads, and waiting for it first would hang. Standard output is read only to let
  // the child finish; its text is dropped.
  for (int i = 0; i < 2; ++i) {
    if (fds[i][0] < 0) continue;
    std::string text;
    for (ssize_t n; rc == 0 && (n = ::read(fds[i][0], buf, sizeof buf)) > 0;) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[i][0]);
    if (i == 1) result.err = text;
  }
  // Checked only after the loop, which has closed the read ends by then. No child was started, so
  // there is none to wait for.
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a death by SIGPIPE cannot pass for an exit with 0.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Writing to a pipe without a reader raises SIGPIPE, or fails with EPIPE where the signal is
// ignored. The code 0 and the empty standard error show that the program neither dies of it nor
// complains.
TEST(KytBinary, ClosedStdoutEndsQuietlyWithZero) {
  for (const Words& args : {Words{"--help"}, Words{"--version"}, Words{"kyt"}, Words{}}) {
    Spawned r = spawn_kyt(args, Sink::ClosedPipe, Sink::Capture);
    EXPECT_EQ(r.code, 0) << joined(args);
    EXPECT_EQ(r.err, "") << joined(args);
  }
  // The same holds for a report on a closed standard error.
  for (const Words& args : {Words{"sned"}, Words{"whoami"}}) {
    // "sned" exits with 2 in UsageErrorsExit2; here its report cannot be delivered, and the closed
    // pipe makes the exit code 0.
    EXPECT_EQ(spawn_kyt(args, Sink::Capture, Sink::ClosedPipe).code, 0) << joined(args);
  }
}

// The counterpart of the closed pipe: a reader that went away is no error, but a full device means
// lost output, so the program reports it and ends with 101.
TEST(KytBinary, OtherPrintFailuresAreFatal) {
  Spawned r = spawn_kyt({"--help"}, Sink::DevFull, Sink::Capture);
  EXPECT_EQ(r.code, 101);
  EXPECT_EQ(r.err, "kyt: fatal error: failed printing to stdout: No space left on device\n");
}

// The help of the api verbs that bind names the group options that change
// them, where they go (before the verb), and the seed listen needs first.
TEST(KytBinary, ApiBindingHelpSaysWhereTheOptionsGoAndWhatComesFirst) {
  // The parts are searched for in the text as printed, so each has to stand on one line; a line
  // break inside one would make the search fail.
  const std::string listen = run_kyt({"api", "listen", "--help"}, {{"NO_COLOR", "1"}}).out;
  for (const std::string part : {"kyt api --adapter <name[:profile]> listen <ID>", "kyt api --manifest <path> listen <ID>",
                                 "kyt api seed --pid <that pid> --session-id <session>", "NO_SEED:<pid>",
                                 "ADAPTER_UNRESOLVED", "kyt endpoint run", "kyt api seed --pid $$ --session-id"})
    EXPECT_NE(listen.find(part), std::string::npos) << part << "\n" << listen;
  const std::string bind = run_kyt({"api", "bind", "--help"}, {{"NO_COLOR", "1"}}).out;
  EXPECT_NE(bind.find("kyt api --adapter <name[:profile]> bind <ID>"), std::string::npos) << bind;
  // The group's own help has to say the same about the place of the two options, for those who
  // never open a verb's help.
  const std::string group = run_kyt({"api", "--help"}, {{"NO_COLOR", "1"}}).out;
  for (const std::string part : {"given before the verb (kyt api --adapter", "given before the verb (kyt api --manifest"})
    EXPECT_NE(group.find(part), std::string::npos) << part << "\n" << group;
}

// Golden help: the `-h` and `--help` output of every command, hidden ones
// included, kept under testdata/help (a command group's in a folder named
// after the group). Set KYT_UPDATE_HELP_GOLDENS=1 to write them afresh from
// this build.
void each_command(std::vector<Command>& path, const std::function<void(const Words&, bool)>& visit) {
  // path runs from the root to the command being visited, and words leaves out the root: root,
  // shell, drive gives {"shell", "drive"}. The root itself gives no words.
  Words words;
  for (std::size_t i = 1; i < path.size(); ++i) words.emplace_back(path[i].name());
  // The size is tested first because the root has no path[1]. The flag depends on the first word
  // alone, so it is true for "shell" and "shell drive" and false for "send".
  visit(words, path.size() > 1 && !path[1].subcommands().empty());
  // Depth first, a command before its subcommands. Each push is matched by a pop, so the path is
  // the same again when the next sibling is visited.
  for (Command sub : path.back().subcommands()) {
    path.push_back(sub);
    each_command(path, visit);
    path.pop_back();
  }
}

TEST(KytBinary, HelpMatchesGoldens) {
  const std::filesystem::path dir = kyt::testing::kyt_source_dir() / "kyt" / "testdata" / "help";
  // Only the presence of the variable counts, so setting it to 0 also rewrites the goldens.
  const bool update = std::getenv("KYT_UPDATE_HELP_GOLDENS") != nullptr;
  std::vector<Command> path{cli_root()};
  each_command(path, [&](const Words& words, bool in_group) {
    // For example, "kyt shell drive -h" is kept in shell/kyt_shell_drive.h.txt, the group's own
    // "kyt shell --help" in shell/kyt_shell.help.txt, and "kyt send -h" in kyt_send.h.txt directly
    // under the help folder.
    std::string stem = "kyt";
    for (const std::string& w : words) stem += "_" + w;
    const std::filesystem::path folder = in_group ? dir / words.front() : dir;
    for (std::string_view flag : {"-h", "--help"}) {
      Words args = words;
      args.emplace_back(flag);
      auto r = run_kyt(args, {{"NO_COLOR", "1"}});
      // Inside the lambda a failed ASSERT leaves only this visit, so the walk goes on with the
      // next command. It stands before the writing, so the output of a failed run never becomes a
      // golden.
      ASSERT_TRUE(r.exited_with(0)) << joined(args) << "\n" << r.describe();
      auto file = folder / (stem + (flag == "-h" ? ".h.txt" : ".help.txt"));
      if (update) {
        std::filesystem::create_directories(folder);
        std::ofstream(file, std::ios::binary) << r.out;
        continue;
      }
      EXPECT_EQ(r.out, kyt::testing::read_file(file)) << joined(args) << " differs from " << file;
    }
  });
}

}  // namespace
}  // namespace kyt::cli
