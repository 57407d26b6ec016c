// `kyt api` hook calls through the real binary, without a daemon: turn
// state, polling, workers, session boundaries, records and hints.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "kyt-blackbox/api_test_support.h"
#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-platform/process_facts.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/spool.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ApiWorld;
using kyt::testing::Args;
using kyt::testing::read_file;

using kyt::testing::msg_event;

// Runs the real binary against a throwaway world and checks exit code, both output streams and the
// files each call leaves behind. Every test starts from a perch "ag" bound to session "s1", whose
// token the shared helper passes along. Messages enter through the binary's own send command,
// while spool, record and registry contents are read back in process through the store classes.
// Steps inside a test build on the state left by earlier ones, so their order matters. Calls that
// need another credential or a manifest go to the world object directly instead of through the
// helper.
class ApiHooks : public ::testing::Test {
 protected:
  ApiWorld w{false};
  std::string token;

  void SetUp() override { token = w.bind("ag", "s1"); }
  // Appends the token of the latest bind after the caller's arguments, taking the vector by value
  // so the caller's copy is unchanged. A test that binds again must assign the token member first,
  // or later calls carry the old one.
  testing::ProcessResult api(Args args, std::optional<std::string> stdin_text = std::nullopt) {
    args.push_back("--token");
    args.push_back(token);
    return w.api(args, {}, std::move(stdin_text));
  }
  // Queues a message as "bob", with the body passed on standard input and extra flags placed last.
  // The fatal assertion only returns from this helper, so a test goes on after a failed send and
  // fails again further down.
  void send(const std::string& to, const std::string& body, Args flags = {}) {
    Args args{"send", to, "--from", "bob"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = w.kyt(args, {}, body);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
  }
  // Takes a path below the perch root as well as a plain id, as with "ag/nested/ag-w1". A record
  // that does not parse is a non-fatal failure and yields a default one, so the caller's
  // comparisons still run.
  store::InfoJson info(const std::string& id) {
    auto i = store::InfoJson::deserialize(read_file(w.perch(id) / "info.json"));
    EXPECT_TRUE(i);
    return i ? *i : store::InfoJson{};
  }
  // The bodies still pending in the spool of `folder`, oldest first.
  std::vector<std::string> pending(const fs::path& folder) {
    // The store is called in the test's own process here, so the world's environment has to be
    // entered first and stay entered until the rows are read.
    auto scope = w.env.enter();
    auto rows = store::Spool::pending_rows(folder);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.body);
    return out;
  }
  // Unlike the pending list this also returns rows already taken, which lets a test check how each
  // was delivered. A failed read is reported and gives an empty list, so a loop over the result
  // would then check nothing.
  std::vector<store::SpoolAuditRow> audit(const fs::path& folder) {
    auto scope = w.env.enter();
    auto rows = store::Spool::audit_rows(folder);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::SpoolAuditRow>{};
  }
};

TEST_F(ApiHooks, TurnStateAndEchoGateSentinels) {
  const fs::path idle = w.perch("ag") / ".idle";
  const fs::path gate = w.perch("ag") / ".more-done";
  struct Step {
    Args args;
    std::string err;
    bool idle, gate;
  };
  // Each step runs on the files left by the one before. Repeated steps show that a second
  // identical call succeeds and changes nothing. The two --no-gate steps show that the flag leaves
  // the gate as it was: still armed in the first, still clear in the second. Likewise busy removes
  // only the idle marker, and clearing the gate leaves the idle marker alone.
  const std::vector<Step> steps{
      {{"state", "idle", "ag"}, "IDLE:ag (gate-armed)\n", true, true},
      {{"state", "idle", "ag"}, "IDLE:ag (gate-armed)\n", true, true},
      {{"state", "busy", "ag"}, "BUSY:ag\n", false, true},
      {{"state", "busy", "ag"}, "BUSY:ag\n", false, true},
      {{"echo-gate", "clear", "ag"}, "ECHO_GATE_CLEAR:ag\n", false, false},
      {{"echo-gate", "clear", "ag"}, "ECHO_GATE_CLEAR:ag\n", false, false},
      {{"echo-gate", "set", "ag"}, "ECHO_GATE_SET:ag\n", false, true},
      {{"state", "idle", "ag", "--no-gate"}, "IDLE:ag (no-gate)\n", true, true},
      {{"echo-gate", "clear", "ag"}, "ECHO_GATE_CLEAR:ag\n", true, false},
      {{"state", "idle", "ag", "--no-gate"}, "IDLE:ag (no-gate)\n", true, false},
  };
  for (const Step& s : steps) {
    auto r = api(s.args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(r.out, "");
    // Both markers are checked after every step, so a command that disturbs the other one's file
    // is caught at the step that did it.
    EXPECT_EQ(fs::exists(idle), s.idle) << s.err;
    EXPECT_EQ(fs::exists(gate), s.gate) << s.err;
  }
  // Without a daemon nothing parked is touched.
  send("ag", "parked");
  // The message was queued while the endpoint was already idle, and this repeated idle call must
  // leave it pending.
  auto r = api({"state", "idle", "ag"});
  EXPECT_EQ(r.err, "IDLE:ag (gate-armed)\n");
  EXPECT_EQ(pending(w.perch("ag")), std::vector<std::string>{"parked"});

  // A write into a folder that is not there fails.
  fs::remove_all(w.perch("ag"));
  fs::create_directories(w.perch("ag"));
  // The rebuilt record carries session "s1", so the calls below authenticate by session id and get
  // as far as the write.
  std::ofstream(w.perch("ag") / "info.json") << R"({"id":"ag","started":"1","pid":0,"session_id":"s1","state":"x"})";
  // Directories with something inside now sit at both marker paths. A regular file cannot be
  // written over them, which forces the failure branch of each command.
  fs::create_directories(w.perch("ag") / ".idle" / "sub");
  fs::create_directories(w.perch("ag") / ".more-done" / "sub");
  r = w.api({"state", "idle", "ag", "--session-id", "s1"});
  EXPECT_TRUE(r.exited_with(1));
  // Only the prefix is compared; the reason that follows it is left open.
  EXPECT_TRUE(r.err.starts_with("STATE_FAIL:ag: ")) << r.err;
  r = w.api({"echo-gate", "set", "ag", "--session-id", "s1"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_TRUE(r.err.starts_with("ECHO_GATE_FAIL:ag: ")) << r.err;
}

TEST_F(ApiHooks, PollWindowsAndTheInjectGate) {
  // The bind queued the endpoint's shell context note only when there is
  // one; this node has no shells, so the spool starts empty.
  auto r = api({"poll", "ag"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Two default messages, one active-only and one idle-only are queued, so every later poll shows
  // by what it prints which of the windows it drained.
  send("ag", "one");
  send("ag", "<EVENT type=\"note\">as is</EVENT>");
  send("ag", "quiet", {"--active-only"});
  send("ag", "later", {"--idle-only"});

  // An adapter that takes only relay while idle: nothing is taken.
  const fs::path relay_only = w.manifest("relay", "[inject]\nactivity = [\"hook\"]\nidle = [\"relay\"]\n");
  const fs::path pty_only = w.manifest("ptyo", "[inject]\nactivity = [\"hook\"]\nidle = [\"pty\"]\n");
  // The idle list of a manifest matters only while the endpoint is idle, so the state has to be
  // set before the two manifest polls.
  ASSERT_TRUE(api({"state", "idle", "ag"}).exited_with(0));
  // Silence alone would not prove that the messages survived. The next poll does, because it still
  // prints both default ones.
  r = w.api({"--manifest", relay_only.string(), "poll", "ag", "--token", token});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // pty only counts as nothing: hook is assumed.
  r = w.api({"--manifest", pty_only.string(), "poll", "ag", "--token", token});
  EXPECT_TRUE(r.exited_with(0));
  // A plain body is wrapped in an event naming its sender, whereas a body that already is an event
  // is passed through with just a newline added.
  EXPECT_EQ(r.out, msg_event("bob", "one") + "<EVENT type=\"note\">as is</EVENT>\n");
  EXPECT_EQ(r.err, "");

  // The wide window adds active_only rows; idle_only rows never come.
  r = api({"poll", "ag", "--include-deferred"});
  EXPECT_EQ(r.out, msg_event("bob", "quiet"));
  // The same poll again finds nothing, since the first one took "quiet" for good.
  r = api({"poll", "ag", "--include-deferred"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pending(w.perch("ag")), std::vector<std::string>{"later"});
  for (const auto& row : audit(w.perch("ag"))) {
    // The idle-only row is still waiting, so it is skipped here; the rows that were taken must
    // name the polling hook as their route and carry no session id.
    if (!row.delivered) continue;
    EXPECT_EQ(row.taken_leg, "hook-poll") << row.id;
    EXPECT_EQ(row.taken_sid, std::nullopt) << row.id;
  }

  // A resting endpoint: the wide window closes.
  send("ag", "quiet2", {"--active-only"});
  {
    // The record is read, altered in one field and written back whole, so everything else the poll
    // looks at stays as bind left it.
    auto i = info("ag");
    i.rest_state = "dormant";
    std::ofstream(w.perch("ag") / "info.json", std::ios::trunc) << i.serialize();
  }
  r = api({"poll", "ag", "--include-deferred"});
  EXPECT_EQ(r.out, "");
  // With the endpoint dormant, "quiet2" stays queued behind "later", although the same flag
  // fetched "quiet" a moment ago.
  EXPECT_EQ(pending(w.perch("ag")), (std::vector<std::string>{"later", "quiet2"}));
}

TEST_F(ApiHooks, PollLinkDrainsOneShellsFrames) {
  const fs::path shell = w.perch("ag") / "shells" / "sh-0";
  fs::create_directories(shell);
  std::ofstream(shell / "info.json") << R"({"type":"Shell","owner":"ag","adapter_name":"x","status":"offline"})";
  // The file ends in a newline and the calls pass the token without one, so the comparison has to
  // ignore the line end.
  std::ofstream(shell / "link.token") << "linktok\n";
  // This shell has a folder but no token file. Asking for it with the other shell's token must be
  // refused, and the error names the shell that does hold the token.
  fs::create_directories(w.perch("ag") / "shells" / "sh-1");
  {
    auto scope = w.env.enter();
    // This row is idle-only and is still printed by the link poll, in contrast to the agent poll,
    // which never returns such rows. The active-only row queued next is the one held back.
    ASSERT_TRUE(store::Spool::enqueue(shell, "ag", "sig <EVENT type=\"shell_command\">a</EVENT>", "idle_only", "any",
                                      false));
    ASSERT_TRUE(store::Spool::enqueue_active_only(shell, "ag", "deferred"));
    ASSERT_TRUE(store::Spool::enqueue_default(shell, "ag", "second"));
  }
  auto r = w.api({"poll", "sh-1", "--link", "linktok"});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "AUTH_REFUSED:sh-1: the link token belongs to sh-0\n");
  r = w.api({"poll", "sh-0", "--link", ""});
  EXPECT_EQ(r.err, "AUTH_REFUSED:sh-0: no instance holds this link token\n");
  r = w.api({"poll", "sh-0", "--link", "linktok"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // Bodies come out raw and in queue order, one per line, without the sender event that an agent
  // poll puts around plain text.
  EXPECT_EQ(r.out, "sig <EVENT type=\"shell_command\">a</EVENT>\nsecond\n");
  EXPECT_EQ(r.err, "");
  // The printed frames were taken and do not come twice, and the active-only row is still
  // withheld.
  r = w.api({"poll", "sh-0", "--link", "linktok"});
  EXPECT_EQ(r.out, "");
}

// A poll killed while its output is blocked loses nothing: what it had not
// written comes with the next poll.
TEST_F(ApiHooks, KilledPollLosesNoMessage) {
  const int count = 30;
  const std::string written =
      testing::kill_blocked_reader(w.env, w.perch("ag"), count, {"api", "poll", "ag", "--token", token});
  auto r = api({"poll", "ag"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  for (int i = 0; i < count; ++i) {
    const std::string line = msg_event("bob", testing::body_of_padded(i));
    // A message may appear in either output or in both: a repeat after the kill is allowed, a loss
    // is not.
    EXPECT_TRUE(written.find(line) != std::string::npos || r.out.find(line) != std::string::npos) << i;
  }
  const auto rows = audit(w.perch("ag"));
  // The audit must show exactly 30 rows, all delivered, so the interrupted poll neither dropped
  // rows nor queued second copies of them.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(count));
  for (const auto& row : rows) EXPECT_TRUE(row.delivered) << row.id;
  // Bounds what the killed poll got out to less than 30 * 6000 = 180000 bytes.
  EXPECT_LT(written.size(), static_cast<std::size_t>(count) * 6000);
}

TEST_F(ApiHooks, WorkersCascadeGuardEraseAndCounterRestart) {
  auto r = api({"worker-start", "ag", "--agent-id", "sub-7"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "ag-w1\n");
  EXPECT_EQ(r.err, "WORKER_STARTED:ag-w1 under ag\n");
  const fs::path w1 = w.perch("ag") / "nested" / "ag-w1";
  // A worker's perch lies under its parent's and records the parent's session, which is why the
  // worker calls below authenticate with "s1".
  auto i1 = info("ag/nested/ag-w1");
  EXPECT_EQ(i1.state, "worker");
  EXPECT_EQ(i1.session_id, "s1");
  EXPECT_EQ(i1.agent_id, "sub-7");
  EXPECT_EQ(i1.agent_type, std::nullopt);
  EXPECT_TRUE(fs::exists(w1 / "ready"));

  EXPECT_EQ(api({"worker-start", "ag"}).out, "ag-w2\n");
  // Stopping takes the ready marker away, so the second stop finds none. It still succeeds and
  // only says so in its message.
  r = w.api({"worker-stop", "ag-w1", "--session-id", "s1"});
  EXPECT_EQ(r.err, "WORKER_STOPPED:ag-w1\n");
  r = w.api({"worker-stop", "ag-w1", "--session-id", "s1"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.err, "WORKER_STOPPED:ag-w1 (no ready marker)\n");
  // The number of a stopped worker is not given out again while the parent perch lives: after
  // ag-w1 and ag-w2 the next is ag-w3, even though ag-w1 is stopped.
  EXPECT_EQ(api({"worker-start", "ag"}).out, "ag-w3\n");

  // Messages to a worker: only the default window is drained.
  send("ag-w3", "work");
  send("ag-w3", "quiet", {"--active-only"});
  r = w.api({"worker-poll", "ag-w3", "--session-id", "s1"});
  EXPECT_EQ(r.out, msg_event("bob", "work"));
  EXPECT_EQ(r.err, "");

  // Live children keep the perch.
  r = api({"session-end", "ag", "--erase"});
  EXPECT_TRUE(r.exited_with(1));
  const std::string w2 = (w.perch("ag") / "nested" / "ag-w2").string();
  const std::string w3 = (w.perch("ag") / "nested" / "ag-w3").string();
  // Either order of the two children is accepted, because directory iteration has no defined
  // order.
  EXPECT_TRUE(r.err == "CASCADE_GUARD:ag hosts 2 live child perch(es) — soft-cleaned, not erased:\n  " + w2 +
                           "\n  " + w3 + "\n" ||
              r.err == "CASCADE_GUARD:ag hosts 2 live child perch(es) — soft-cleaned, not erased:\n  " + w3 +
                           "\n  " + w2 + "\n")
      << r.err;
  // A refused erase still does the soft part: the parent loses its ready marker but keeps its
  // record, so it can be erased later.
  EXPECT_FALSE(fs::exists(w.perch("ag") / "ready"));
  EXPECT_FALSE(fs::exists(w1)) << "the stopped, empty worker was swept";
  EXPECT_TRUE(fs::exists(w.perch("ag") / "info.json"));

  // Once stopped the children no longer hold the perch: the erase goes,
  // their folders with it.
  for (const char* id : {"ag-w2", "ag-w3"}) ASSERT_TRUE(w.api({"worker-stop", id, "--session-id", "s1"}).exited_with(0));
  r = api({"session-end", "ag", "--erase"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SESSION_END:ag (erased)\n");
  EXPECT_FALSE(fs::exists(w.perch("ag")));
}

TEST_F(ApiHooks, EraseRestartsTheWorkerCount) {
  ASSERT_EQ(api({"worker-start", "ag"}).out, "ag-w1\n");
  // Without this stop the erase would be refused because of a live child.
  ASSERT_TRUE(w.api({"worker-stop", "ag-w1", "--session-id", "s1"}).exited_with(0));
  auto r = api({"session-end", "ag", "--erase"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SESSION_END:ag (erased)\n");
  EXPECT_FALSE(fs::exists(w.perch("ag")));
  // The erase took the whole perch, so the endpoint is bound anew and the token replaced. The
  // count then starts at ag-w1 again, where a surviving perch would have gone on to ag-w2.
  token = w.bind("ag", "s9");
  EXPECT_EQ(api({"worker-start", "ag"}).out, "ag-w1\n");

  // An erase never follows a link out of the perch.
  const fs::path outside = w.scratch / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // The link sits inside the perch and points to a folder outside it. Erasing has to remove the
  // link itself and leave the target's contents alone.
  fs::create_directory_symlink(outside, w.perch("ag") / "linked");
  ASSERT_TRUE(w.api({"worker-stop", "ag-w1", "--session-id", "s9"}).exited_with(0));
  r = api({"session-end", "ag", "--erase"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

// An erase ends the endpoint's shells first, as a purge does: no shell
// program runs on with its folder gone.
TEST_F(ApiHooks, EraseEndsTheShellsPrograms) {
  // The program sleeps for 300 seconds, so it will not end by itself during the test and be
  // mistaken for one that the erase stopped.
  w.add_adapter(w.manifest("erasebox", "[shell]\nspawn = 'sh -c \"sleep 300\" {link_token}'\n", "shell"));
  auto spawned = w.kyt({"shell", "spawn", "erasebox", "--owner", "ag"});
  ASSERT_TRUE(spawned.exited_with(0)) << spawned.describe();
  const std::string pid_text = read_file(w.perch("ag") / "shells" / "erasebox-0" / "shell.pid");
  ASSERT_FALSE(pid_text.empty());
  const auto program = static_cast<platform::Pid>(std::stoul(pid_text));
  // Proves that the program was running before the erase; otherwise finding it gone afterwards
  // would mean nothing.
  ASSERT_TRUE(platform::pid_alive(program));
  auto r = api({"session-end", "ag", "--erase"});
  // The outcome is recorded before anything is asserted, and a surviving program is killed here,
  // so a failing run leaves no stray process behind.
  const bool ended = !platform::pid_alive(program);
  if (!ended) platform::kill_process_tree(program);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SESSION_END:ag (erased)\n");
  EXPECT_TRUE(ended) << "the shell's program runs on";
  EXPECT_FALSE(fs::exists(w.perch("ag")));
}

TEST_F(ApiHooks, BoundarySoftEndAndNonLiveShutdown) {
  auto r = api({"boundary", "compact", "ag", "--to-session-id", ""});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "USAGE: boundary requires a non-empty --to-session-id\n");

  auto before = info("ag");
  // Removing the marker first lets the test see that a boundary puts it back.
  fs::remove(w.perch("ag") / "ready");
  r = api({"boundary", "compact", "ag", "--to-session-id", "s2"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "BOUNDARY:compact:ag -> s2\n");
  auto after = info("ag");
  EXPECT_EQ(after.session_id, "s2");
  EXPECT_EQ(after.status, "online");
  // The two fields that a boundary may change are set back to their old values, so comparing whole
  // records shows that no other field moved.
  after.session_id = before.session_id;
  after.status = before.status;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::exists(w.perch("ag") / "ready"));
  // The first boundary moved the endpoint to "s2", so that is the session id which authenticates
  // the next one.
  r = w.api({"boundary", "clear", "ag", "--to-session-id", "s3", "--session-id", "s2"});
  EXPECT_EQ(r.err, "BOUNDARY:clear:ag -> s3\n");
  const std::string log = read_file(w.perch("ag") / "sessions.log");
  // The whole log has to match: one line for the bind and one for each completed boundary, with
  // ordinals 0, 1 and 2. The call refused at the top therefore left no line.
  const std::regex entries(
      R"(\{"ts":"[^"]+","session_id":"s1","trigger":"boot","cwd":"[^"]*","ordinal":0\}\n)"
      R"(\{"ts":"[^"]+","session_id":"s2","trigger":"compact","cwd":"[^"]*","ordinal":1\}\n)"
      R"(\{"ts":"[^"]+","session_id":"s3","trigger":"clear","cwd":"[^"]*","ordinal":2\}\n)");
  EXPECT_TRUE(std::regex_match(log, entries)) << log;

  // Soft end: the registry row stays while the endpoint is claimed.
  auto registered = [&](const std::string& status) {
    auto i = info("ag");
    i.status = status.empty() ? std::nullopt : std::optional<std::string>(status);
    std::ofstream(w.perch("ag") / "info.json", std::ios::trunc) << i.serialize();
    auto scope = w.env.enter();
    EXPECT_TRUE(store::AgentRegistry::register_agent("ag", "127.0.0.1:9", w.home() / "ulkery"));
  };
  auto row_kept = [&] {
    auto scope = w.env.enter();
    return store::AgentRegistry::row_of("ag", w.home() / "ulkery").has_value();
  };
  // Only "offline" lets a soft end drop the registry row. A record without a status counts as
  // claimed and keeps it.
  for (const auto& [status, kept] : std::vector<std::pair<std::string, bool>>{
           {"online", true}, {"unbound", true}, {"offline", false}, {"", true}}) {
    registered(status);
    r = w.api({"session-end", "ag", "--session-id", "s3"});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(r.err, "SESSION_END:ag (soft; spool + history preserved)\n");
    EXPECT_EQ(row_kept(), kept) << status;
    EXPECT_FALSE(fs::exists(w.perch("ag") / "ready"));
  }

  // The soft ends above removed the marker, so it is created again to show that shutdown removes
  // it too.
  std::ofstream(w.perch("ag") / "ready");
  r = w.api({"shutdown", "ag", "--session-id", "s3"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SHUTDOWN:ag (non-live soft-stop)\n");
  EXPECT_FALSE(fs::exists(w.perch("ag") / "ready"));
  // An unknown endpoint is reported as missing, not as a refused credential, since there is no
  // record to check the session against.
  r = w.api({"shutdown", "zz", "--session-id", "nope"});
  EXPECT_EQ(r.err, "NO_ENDPOINT:zz has no perch to authenticate against\n");
}

TEST_F(ApiHooks, PresenceHistoryAndDigestRecords) {
  auto r = api({"presence", "ag"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "PRESENCE:ag\n");
  (void)w.bind("a1", "x");
  // The second endpoint's call replaces the first one's entry, so the file names only the latest.
  r = w.api({"presence", "a1", "--session-id", "x"});
  EXPECT_EQ(r.err, "PRESENCE:a1\n");
  const std::string presence = read_file(w.home() / "presence.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(presence, m, std::regex(R"re(\{"last_active_endpoint":"a1","ts":"([0-9]+)"\})re")))
      << presence;
  // The fixed part of the record is 37 bytes and the rest is the digits of the time, so there is
  // no trailing newline.
  EXPECT_EQ(presence.size(), 37u + m[1].length());

  r = api({"driven-by", "ag"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "DRIVEN_BY:ag:-\n");
  EXPECT_EQ(r.err, "");

  // Input made up only of blanks and line ends counts as empty and must not even create the log.
  r = api({"history-log", "ag"}, " \n\t\n");
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "EMPTY_RECORD: history-log read nothing on stdin\n");
  EXPECT_FALSE(fs::exists(w.perch("ag") / "history.log"));
  r = api({"history-log", "ag"}, "  word\n\n");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  // The count covers what was written: two leading blanks, four letters and one newline make 7.
  // Leading blanks are kept, while the extra line end is dropped.
  EXPECT_EQ(r.err, "HISTORY_LOGGED:ag:7\n");
  EXPECT_EQ(read_file(w.perch("ag") / "history.log"), "  word\n");

  const std::string rec = R"({"role":"agent","text":"four"})";
  ASSERT_EQ(rec.size(), 30u);
  // Here the blanks in front go as well: the 30-byte record plus one newline gives the reported
  // 31.
  r = api({"digest-entry", "ag"}, "  " + rec + "\n");
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "DIGEST_ENTRY_LOGGED:ag:31\n");
  // A record spread over two lines is stored as it came, not compacted, so a reader of the digest
  // log cannot assume one record per line.
  const std::string spread = "{\"role\": \"input\",\n \"text\": \"two\\nlines\"}";
  r = api({"digest-entry", "ag"}, spread);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(read_file(w.perch("ag") / "digest.log"), rec + "\n" + spread + "\n");

  const std::string bad =
      "BAD_DIGEST_RECORD:ag: not a valid digest-record (need a JSON object with role ∈ {input, agent, tool})\n";
  // The first case has a role that the message lists and is still refused, so a known role alone
  // does not make a record valid. The others lack a role, use an unlisted one or are not JSON.
  for (const std::string& text : {std::string(R"({"role":"tool","text":"x"})"), std::string(R"({"text":"x"})"),
                                  std::string(R"({"role":"user"})"), std::string("not json")}) {
    r = api({"digest-entry", "ag"}, text);
    EXPECT_TRUE(r.exited_with(1)) << text;
    EXPECT_EQ(r.err, bad) << text;
  }
  r = api({"digest-entry", "ag"}, "");
  EXPECT_EQ(r.err, "EMPTY_RECORD: digest-entry read nothing on stdin\n");
}

TEST_F(ApiHooks, EndpointInfoDescribesTheEndpoint) {
  fs::create_directories(w.perch("ei"));
  std::ofstream(w.perch("ei") / "info.json")
      << R"({"id":"ei","started":"1","pid":0,"session_id":"s","state":"gateway","controlled":true})";
  // No credential is passed, and none is needed: this command only describes the endpoint.
  auto r = w.api({"endpoint-info", "ei"}, {{"COMPUTERNAME", "box"}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  std::string key;
  {
    // The key can only be read after the call, because the call creates it. The expected text is
    // then built from the stored key.
    auto scope = w.env.enter();
    auto k = store::read_node_key();
    ASSERT_TRUE(k) << "endpoint-info makes the node key";
    key = proto::key_to_hex(k->verifying_key().bytes());
  }
  const std::string node = "{\n    \"label\": \"box\",\n    \"key\": \"" + key + "\"\n  }";
  // The same node text is expected twice, because an endpoint that nobody drives reports the local
  // node as its attached one. Comparing the complete output also fixes the field order and shows
  // absent values as null.
  EXPECT_EQ(r.out, "{\n  \"id\": \"ei\",\n  \"endpoint_type\": \"gateway\",\n  \"adapter\": null,\n  \"local_node\": " +
                       node + ",\n  \"attached_node\": " + node +
                       ",\n  \"controlled\": true,\n  \"project\": null,\n  \"cwd\": null,\n  \"subnets\": []\n}\n");

  // With a driver recorded, the attached node carries the driver's key and a null label, while the
  // local node is still reported separately.
  std::ofstream(w.perch("ei") / "info.json", std::ios::trunc)
      << R"({"id":"ei","started":"1","pid":0,"session_id":"s","state":"gateway","driven_by":"abcd","adapter":"tool"})";
  fs::create_directories(w.home() / "identity");
  std::ofstream(w.home() / "identity" / "subnet.json")
      << R"({"subnets":[{"name":"lab","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"}]})";
  r = w.api({"endpoint-info", "ei"}, {{"COMPUTERNAME", ""}});
  EXPECT_NE(r.out.find("\"adapter\": \"tool\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"attached_node\": {\n    \"label\": null,\n    \"key\": \"abcd\"\n  }"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"local_node\": {\n    \"label\": null,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"subnets\": [\n    \"lab\"\n  ]"), std::string::npos) << r.out;

  {
    // No perch names this caller (here every perch records the test as the
    // parent of its binder).
    ApiWorld bare(false);
    r = bare.api({"endpoint-info"});
    EXPECT_TRUE(r.exited_with(1));
    EXPECT_EQ(r.err, "NO_SELF: no <id> given and this session resolves no local perch\n");
  }
  // Without an id the endpoint is found through the session in the environment: "s1" belongs to
  // "ag".
  r = w.api({"endpoint-info"}, {{"ULK_SESSION_ID", "s1"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": \"ag\",")) << r.out;
  r = w.api({"endpoint-info", "nope"});
  EXPECT_EQ(r.err, "NO_ENDPOINT:nope has no perch\n");
}

TEST_F(ApiHooks, HintsFireOncePerSession) {
  // The first two hints share a keyword, so one message matches both and the order of firing
  // shows. The third is a regular expression and, unlike plain keywords, minds upper and lower
  // case.
  const fs::path m = w.manifest("hinty",
                                "[[hints]]\nkeywords = [\"deploy\"]\ntext = \"A-text\"\n"
                                "[[hints]]\nkeywords = [\"rollback\", \"deploy\"]\ntext = \"B-text\"\n"
                                "[[hints]]\nkeywords = [\"Deploy\"]\ntext = \"C-text\"\nregex = true\n");
  const fs::path none = w.manifest("plain");
  auto hint = [&](const fs::path& manifest, const std::string& session, const std::string& message) {
    return w.api({"--manifest", manifest.string(), "hint", "--session", session}, {}, message);
  };
  auto r = w.api({"hint", "--session", "s"}, {}, "deploy");
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "NO_MANIFEST: hint needs --manifest\n");
  r = hint(none, "s", "deploy");
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "");

  // The slash and colon of session "s/1:a" become underscores in the folder name.
  const fs::path seen = w.home() / "sessions" / "s_1_a" / "hints-seen";
  r = hint(m, "s/1:a", "");
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(seen));
  r = hint(m, "s/1:a", "Please DEPLOY now");
  // One call prints at most one hint, the first matching one not yet seen. The quoted keyword is
  // the manifest's spelling, not the one in the message.
  EXPECT_EQ(r.out, "keyword hint for KYT adapter hinty: \"deploy\"-->A-text\n");
  EXPECT_TRUE(std::regex_match(read_file(seen), std::regex("[0-9a-f]{16}"))) << read_file(seen);
  r = hint(m, "s/1:a", "Please DEPLOY now");
  // The first hint is marked as seen, so the second fires. It quotes "deploy", the keyword that
  // matched, and not "rollback", which is listed first.
  EXPECT_EQ(r.out, "keyword hint for KYT adapter hinty: \"deploy\"-->B-text\n");
  EXPECT_TRUE(std::regex_match(read_file(seen), std::regex("[0-9a-f]{16}\n[0-9a-f]{16}"))) << read_file(seen);
  // Both plain hints are used up, and the pattern "Deploy" does not match "DEPLOY", so nothing is
  // printed.
  r = hint(m, "s/1:a", "Please DEPLOY now");
  EXPECT_EQ(r.out, "");
  r = hint(m, "s/1:a", "Deploy");
  EXPECT_EQ(r.out, "keyword hint for KYT adapter hinty: \"Deploy\"-->C-text\n");
  // A new session fires again.
  r = hint(m, "s2", "deploy");
  EXPECT_EQ(r.out, "keyword hint for KYT adapter hinty: \"deploy\"-->A-text\n");
  // Folder names that would leave the sessions folder stay inside it.
  r = hint(m, "..", "deploy");
  EXPECT_EQ(r.out, "keyword hint for KYT adapter hinty: \"deploy\"-->A-text\n");
  // Used unchanged, ".." would resolve from the sessions folder to the home folder and put the
  // list of seen hints there.
  EXPECT_FALSE(fs::exists(w.home() / "hints-seen"));
}

TEST_F(ApiHooks, ResumeContextAndCapability) {
  auto r = api({"psyche-download", "ag"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO-CONTEXT:ag\n");

  const fs::path drops = w.scratch / "drops";
  fs::create_directories(drops);
  const fs::path m = w.manifest("live", "[session]\ncommune_dir = \"" + drops.string() + "\"\n");
  // The file name is built from the endpoint id. A file holding nothing but the marker and blanks
  // counts as no context.
  std::ofstream(drops / "ag-commune.md") << "!!checkpoint!!   \n";
  r = w.api({"--manifest", m.string(), "psyche-download", "ag", "--token", token});
  EXPECT_EQ(r.err, "NO-CONTEXT:ag\n");
  // One blank before the marker and two after it leave three in a row once the marker is cut out.
  std::ofstream(drops / "ag-commune.md", std::ios::trunc) << "note !!checkpoint!!  kept\n";
  r = w.api({"--manifest", m.string(), "psyche-download", "ag", "--token", token});
  EXPECT_TRUE(r.exited_with(0));
  // The marker goes, then each pair of blanks becomes one: three become two.
  EXPECT_EQ(r.out, "<pending-commune>\nnote  kept\n</pending-commune>\n");
  EXPECT_EQ(r.err, "");

  // An empty list of hostable types is a valid manifest: the command succeeds and prints nothing.
  const fs::path empty = w.manifest("none", "hostable_types = []\n");
  r = w.api({"--manifest", empty.string(), "capability"});
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kyt::cli
