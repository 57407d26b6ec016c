/*
 * Exercises the reconcile steps one by one, and finally the whole thread body, on perch folders
 * written as raw info.json text. The fixture registers shell-script adapters in memory and starts
 * with a target whose broker socket answers nobody; a test that needs a broker calls broker(),
 * which points the target at a running one. A step is then called directly and judged by the lines
 * its sink collected, by the records read back from disk and by the processes it started or ended.
 * Taking the lines empties the collector, so each check sees only what was written since the
 * previous one. Teardown ends both the processes the test started and those the broker started for
 * it.
 */
#include "kyt-brain/live_host_reconcile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kyt-broker/broker_test_support.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/process_facts.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/hosted_at_stop.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"
#include "kyt-store/session_log.h"
#include "kyt-store/time_texts.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyt::testing::eventually;

using kyt::testing::write_file;

// Whether `pid`'s command line comes to name `word`. A program's command
// line can be read only once its exec has set it up, a moment after the
// spawn that started it has returned.
bool command_line_comes_to_name(std::uint32_t pid, std::string_view word) {
  // An unreadable command line counts as text without the word, so polling goes on until the exec
  // is done or eventually() gives up.
  return eventually([&] { return platform::process_command_line(pid).value_or("").find(word) != std::string::npos; });
}

// The lines a step wrote, in order.
struct Lines {
  // Guards got, since the last test runs the reconcile, and with it the sink, on a second thread.
  std::mutex mutex;
  std::vector<std::string> got;
  // The sink holds a pointer to this object, so Lines must outlive every copy of it. The fixture
  // declares lines before target, which is therefore destroyed first.
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      got.emplace_back(line);
    };
  }
  // Swaps in an empty list under the lock, so a line lands in exactly one batch: this one or the
  // next.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(got, {});
  }
};

// Fields of a perch record; empty texts and unset flags are left out.
struct Perch {
  std::string status;
  std::string state = "live_agent";
  std::string adapter;
  // Three cases: no value leaves the key out, while false is written out. controlled differs, as
  // it is written only when true.
  std::optional<bool> controllable;
  bool controlled = false;
  std::string driven_by;
  std::string rest_state;
  std::uint32_t pid = 0;
  // Unix seconds as text. A test whose recorded process must count as running gives the current
  // time together with a live pid.
  std::string started = "1";
  std::uint32_t parent_pid = 0;  // left out when 0
};

class Reconcile : public kyt::testing::KytTest {
 protected:
  // Entered while the fixture is built, so the environment is in place before SetUp asks the store
  // for its folders, and it still holds during TearDown.
  kyt::testing::ScopedEnv scope = kyt.enter();
  kyt::testing::TempDir dir;
  Lines lines;
  ReconcileInputs inputs;
  ReconcileTarget target;

  void SetUp() override {
    inputs.root = store::ulkery_dir();
    inputs.adapters_dir = store::adapters_dir();
    // Connecting to this name fails until broker() replaces it.
    target.broker_socket = "kyt-no-broker-here.sock";
    target.emit = lines.sink();
  }
  // The test holds handles only for children_. Sessions the broker started are known here only by
  // the resume.pid in their perch, so the tree is walked for them.
  void TearDown() override {
    for (auto& c : children_) c.kill_group();
    for (const std::string& id : store::list_perch_names(inputs.root).value_or(std::vector<std::string>{})) {
      const fs::path p = store::perch_dir(id);
      // custody_alive comes first: it is true only when resume.pid holds a usable pid, which the
      // dereference needs, and it rejects an id that has since gone to a younger process.
      if (custody_alive(p)) platform::kill_process_tree(*read_resume_pid(p));
    }
  }
  // Registers (in memory) harness adapter `name` whose session is a shell
  // that waits, its arguments on its command line.
  void add_adapter(const std::string& name, const std::string& extra = "") {
    // The line after the sleep keeps sleep from being the last command, which some shells run by
    // replacing themselves. The shell stays, and with it the arguments the tests look for.
    write_file(dir.path() / name / "host.sh", "#!/bin/sh\nsleep 1000\n: \"$@\"\n");
    fs::permissions(dir.path() / name / "host.sh", fs::perms::owner_all, fs::perm_options::add);
    // The two commands carry different arguments, so a command line tells which way a session was
    // started: "fresh-spawned" for a new one, "resume-ep-sess-1" for a resumed one. Doubled braces
    // come out as the single ones of the manifest's placeholders, and extra goes last so that it
    // can open a table of its own.
    auto m = runtime::parse_manifest(fmt::format(
        "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n"
        "[session.self]\ncommand = \"host.sh fresh-{{id}}\"\n"
        "[session.resume]\ncommand = \"host.sh resume-{{id}}-{{session_id}}\"\n{}",
        name, extra));
    ASSERT_TRUE(m) << m.error().to_string();
    runtime::AdapterRecord record;
    record.name = name;
    record.active = true;
    record.mode = runtime::RecordMode::pointer;
    // Names the folder host.sh was just written to, since the manifest gives the command without a
    // path.
    record.source_dir = (dir.path() / name).string();
    // The adapter exists only in this list, so clearing inputs.adapters is enough to unregister
    // it.
    inputs.adapters.push_back({record, *m});
  }
  // Writes only info.json, so calling it again for the same id replaces the record and keeps the
  // perch's ledger and resume.pid. Values go in unescaped and must be plain text.
  fs::path perch(const std::string& id, const Perch& p) {
    std::string text = fmt::format(R"({{"id":"{}","started":"{}","pid":{},"session_id":"","state":"{}")", id,
                                   p.started, p.pid, p.state);
    // Can always start with a comma because the fixed fields stand before it; the closing brace is
    // added only when the file is written.
    auto add = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) text += fmt::format(R"(,"{}":"{}")", key, v);
    };
    add("status", p.status);
    add("adapter", p.adapter);
    add("driven_by", p.driven_by);
    add("rest_state", p.rest_state);
    if (p.controlled) text += R"(,"controlled":true)";
    if (p.controllable) text += fmt::format(R"(,"controllable":{})", *p.controllable);
    if (p.parent_pid != 0) text += fmt::format(R"(,"parent_pid":{})", p.parent_pid);
    const fs::path folder = store::perch_dir(id);
    write_file(folder / "info.json", text + "}");
    return folder;
  }
  // Gives the perch a prior session to resume. Without an adapter the row names a session but not
  // what to run it under.
  void ledger(const std::string& id, const std::string& session, std::optional<std::string> adapter) {
    store::SessionEntry row;
    row.ts = "2026-01-01T00:00:00Z";
    row.session_id = session;
    row.adapter = std::move(adapter);
    row.cwd = dir.path().string();
    ASSERT_TRUE(store::append_session_entry(store::perch_dir(id), row));
  }
  // Returns null when the broker did not start, and the target then keeps the name nobody answers,
  // so callers assert the result before going on.
  std::shared_ptr<daemon::BrokerState> broker() {
    auto state = daemon::testing::start_test_broker(dir.path() / "journal");
    if (state) target.broker_socket = state->socket_name;
    return state;
  }
  // A process that runs until the test ends.
  std::uint32_t background(const std::string& program, std::vector<std::string> args) {
    // The handle moves into children_, whose process groups TearDown kills. A failed spawn is
    // noted as a test failure and gives pid 0.
    auto child = platform::ChildProcess::spawn({program, std::move(args)});
    EXPECT_TRUE(child);
    if (!child) return 0;
    children_.push_back(std::move(*child));
    return static_cast<std::uint32_t>(children_.back().pid());
  }
  // A record that cannot be read fails the test but yields a default one, so the caller's
  // comparisons can still run.
  store::InfoJson info(const std::string& id) {
    auto i = store::read_info_json(store::perch_dir(id));
    EXPECT_TRUE(i) << id;
    return i.value_or(store::InfoJson{});
  }

  std::vector<platform::ChildProcess> children_;
};

TEST(ResumePid, ReadsDecimalDigitsThatFitThirtyTwoBits) {
  kyt::testing::TempDir dir;
  // The limit is 2^32 - 1: 4294967295 is the last value taken and 4294967296 is refused, not
  // wrapped to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
      {"123", 123},      {" +42\n", 42},  {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"0", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},
  };
  // Asked before the first write, so this is the case of a missing file.
  EXPECT_EQ(read_resume_pid(dir.path()), std::nullopt);
  for (const auto& [text, want] : cases) {
    write_file(dir.path() / "resume.pid", text);
    EXPECT_EQ(read_resume_pid(dir.path()), want) << text;
  }
}

TEST_F(Reconcile, StaleControlClearedAndUnhostedLiveAgentsMarkedOffline) {
  const std::uint32_t dead = kyt::testing::dead_pid();
  // Differs from "hosted" only in its absence from the hosted set, so it passes through both the
  // control clearing and the offline mark.
  perch("ctl", {.status = "online", .controllable = true, .controlled = true, .driven_by = "viewer-1"});
  perch("hosted", {.status = "online", .controllable = true, .controlled = true, .driven_by = "viewer-1"});
  // Marked online by its own listen: kept while that listen (here this
  // process) runs, marked offline once nothing behind the mark runs.
  perch("plain", {.status = "online", .controllable = false, .pid = static_cast<std::uint32_t>(::getpid()),
                  .started = std::to_string(store::unix_seconds_now())});
  // Both the recorded pid and its anchor are dead; the mark counts as orphaned only when neither
  // runs.
  perch("orphan", {.status = "online", .controllable = false, .pid = dead, .parent_pid = dead});
  // No anchor recorded: nothing tells the mark's end, it is left alone.
  perch("unanchored", {.status = "online", .controllable = false, .pid = dead});
  // Carries the same flags as "ctl" and is not hosted either, but only live agents are touched.
  perch("shell", {.status = "online", .state = "shell", .controllable = true, .controlled = true});
  perch("gone", {.status = "unbound", .pid = dead});
  // `endpoint run` (this process) is still spawning its session.
  perch("spawning", {.status = "unbound", .pid = static_cast<std::uint32_t>(::getpid()),
                     .started = std::to_string(store::unix_seconds_now())});
  // The same record as "gone", which is marked offline; only the folder name keeps this one out.
  perch("bad.name", {.status = "unbound", .pid = dead});

  // Without a recheck, the set passed here alone decides what is hosted.
  const auto offline = clear_stale_control(inputs.root, {"hosted"}, target.emit);
  std::vector<std::string> sorted = offline;
  // The perches may be visited in any order, so the ids are sorted before the comparison.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"ctl", "gone", "orphan"}));
  auto got = lines.take();
  // remove_if moves the lines naming ctl to the front, in the order they were written, and returns
  // their end. The range therefore holds ctl's lines alone, and the comparison also proves their
  // order: control is cleared before the offline mark is reported.
  const std::vector<std::string> ctl_lines(got.begin(), std::remove_if(got.begin(), got.end(), [](const auto& l) {
                                             return l.find(":ctl:") == std::string::npos;
                                           }));
  EXPECT_EQ(ctl_lines, (std::vector<std::string>{
                           "CONTROL_REAP_NO_SESSION:ctl: cleared stale controlled/driven_by (no broker session)",
                           "DRIVEN_BY_SELFHEAL_OFFLINE:ctl: cleared stale driven_by (no session)",
                           "LIVENESS_RECONCILE_OFFLINE:ctl: no live broker session (dead harness)",
                       }));
  const auto c = info("ctl");
  EXPECT_EQ(c.status, "offline");
  EXPECT_FALSE(c.controlled);
  EXPECT_EQ(c.driven_by, std::nullopt);
  EXPECT_EQ(info("gone").status, "offline");
  EXPECT_EQ(info("orphan").status, "offline");
  for (const std::string id : {"hosted", "plain", "unanchored", "shell"}) EXPECT_EQ(info(id).status, "online") << id;
  EXPECT_TRUE(info("hosted").controlled);
  EXPECT_TRUE(info("shell").controlled);
  EXPECT_EQ(info("spawning").status, "unbound");
  EXPECT_EQ(store::read_info_json(inputs.root / "bad.name")->status, "unbound");
}

// The list passed in is empty throughout, so "late" looks dead each time and only the recheck's
// answer varies.
TEST_F(Reconcile, StaleControlIsConfirmedAgainstAFreshSessionList) {
  // A session spawned after the list was taken, or a broker that stopped
  // answering: nothing changes on the strength of the older list.
  perch("late", {.status = "unbound", .pid = kyt::testing::dead_pid()});
  using Fresh = std::optional<std::set<std::string>>;
  // The first answer lists "late" as hosted by now; the second holds no value, meaning the broker
  // gave no answer.
  for (const Fresh& fresh : {Fresh{{"late"}}, Fresh{}}) {
    EXPECT_TRUE(clear_stale_control(inputs.root, {}, target.emit, [&] { return fresh; }).empty());
    EXPECT_EQ(info("late").status, "unbound");
  }
  // An empty set is an answer: the broker hosts nothing. It is spelled out because Fresh{} would
  // mean no answer at all.
  EXPECT_EQ(clear_stale_control(inputs.root, {}, target.emit, [] { return Fresh{std::set<std::string>{}}; }),
            (std::vector<std::string>{"late"}));
  EXPECT_EQ(info("late").status, "offline");
  // The single line also shows that the two earlier rounds wrote nothing.
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "LIVENESS_RECONCILE_OFFLINE:late: no live broker session (dead harness)"}));
}

// A record that changed between its read and the fresh session list (a run
// marked its own spawn in it over what an ended program left) is not
// marked offline: the new program is on its way, not dead.
TEST_F(Reconcile, ARecordMarkedAsANewSpawnMeanwhileIsNotMarkedOffline) {
  // The local variable already hides the member function inside its own initializer, hence this->.
  const fs::path perch = this->perch("again", {.status = "unbound", .pid = kyt::testing::dead_pid()});
  // The recheck is called after the record was read and before it is changed, so rewriting the
  // record in here places the change exactly in that gap.
  const auto remark = [&] {
    auto record = store::read_info_json(perch);
    EXPECT_TRUE(record);
    if (!record) return std::optional<std::set<std::string>>{};
    // The status stays "unbound"; only the pid and the start tell the new record from the one that
    // was read.
    record->pid = store::PidValue{static_cast<std::uint32_t>(::getpid())};
    record->started = std::to_string(store::unix_seconds_now());
    EXPECT_TRUE(store::write_info_json(perch, *record));
    // Says that nothing is hosted, so the session list speaks for marking the perch offline and
    // only the changed record prevents it.
    return std::optional<std::set<std::string>>{std::set<std::string>{}};
  };
  EXPECT_TRUE(clear_stale_control(inputs.root, {}, target.emit, remark).empty());
  EXPECT_EQ(info("again").status, "unbound");
  EXPECT_EQ(info("again").pid.number(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(lines.take().empty());
}

TEST_F(Reconcile, WakeResumesActiveAgentsOnceAndReportsWhatStopsIt) {
  auto state = broker();
  ASSERT_TRUE(state);
  add_adapter("h");
  // The only perch that meets every condition: an offline live agent with an active rest intent
  // and a ledger row. Each of the others lacks one of them, and only the missing ledger row is
  // worth a line.
  const fs::path ep = perch("ep", {.status = "offline", .adapter = "h", .rest_state = "active"});
  ledger("ep", "sess-1", "h");
  perch("dormant", {.status = "offline", .adapter = "h", .rest_state = "dormant"});
  ledger("dormant", "sess-2", "h");
  perch("norest", {.status = "offline", .adapter = "h"});
  ledger("norest", "sess-3", "h");
  perch("noledger", {.status = "offline", .adapter = "h", .rest_state = "active"});
  perch("worker", {.status = "offline", .state = "worker", .adapter = "h", .rest_state = "active"});
  ledger("worker", "sess-4", "h");

  const std::string skip =
      "WAKE_RESUME_SKIP:noledger: rest intent Active but no prior session to resume (no ledger row) \u2014 left as-is";
  PsycheHostTable table;
  wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
  auto got = lines.take();
  // Sorting puts the resume first, because ':' comes before '_' in "WAKE_RESUME:" and
  // "WAKE_RESUME_SKIP:".
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1], skip);
  // The pid is read from the file and then expected in the line, so both must name the same
  // process.
  const auto pid = read_resume_pid(ep);
  ASSERT_TRUE(pid);
  EXPECT_EQ(got[0], fmt::format("WAKE_RESUME:ep: resuming session sess-1 under h (pid {}) \u2014 online at bind", *pid));
  EXPECT_TRUE(platform::pid_alive(*pid));
  // This argument form comes from the resume command, so the recorded session was continued and no
  // fresh one started.
  EXPECT_TRUE(command_line_comes_to_name(*pid, "resume-ep-sess-1"));
  auto hosted = list_broker_sessions(target.broker_socket);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(*hosted, (std::set<std::string>{"ep"}));

  // While the resumed process runs, the next pass leaves ep alone, and the
  // skip, standing as it stood, is not said again.
  wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
  EXPECT_EQ(lines.take(), std::vector<std::string>{});
  // Once its state changed (put to rest, then active again), it is said
  // again, once.
  perch("noledger", {.status = "offline", .adapter = "h", .rest_state = "dormant"});
  // The pass that finds noledger dormant says nothing, yet it ends the remembered skip in
  // target.wake_skips, which lasts across these calls.
  wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
  EXPECT_EQ(lines.take(), std::vector<std::string>{});
  perch("noledger", {.status = "offline", .adapter = "h", .rest_state = "active"});
  // Two passes must give one line: the first says the skip, the second finds it already said.
  for (int pass = 0; pass < 2; ++pass)
    wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
  EXPECT_EQ(lines.take(), (std::vector<std::string>{skip}));

  // Once it has ended (and the broker hosts it no more) and its adapter is
  // gone: refused, every pass.
  platform::kill_process_tree(*pid);
  ASSERT_TRUE(eventually([&] { return !platform::pid_alive(*pid); }));
  // The broker notices the end of the process in its own time, so its list is polled as well as
  // the pid.
  ASSERT_TRUE(eventually([&] {
    auto now = list_broker_sessions(target.broker_socket);
    // A broker that does not answer proves nothing about ep, so polling goes on.
    return now && !now->contains("ep");
  }));
  inputs.adapters.clear();
  for (int pass = 0; pass < 2; ++pass) {
    wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
    got = lines.take();
    const std::string text =
        "recorded session adapter 'h' is not a registered/active adapter on this node \u2014 register it (kyt "
        "adapter add)";
    // Searches the batch instead of comparing all of it, as the other perches may have lines in it
    // too. Unlike the skip, the refusal must be there in both passes.
    EXPECT_NE(std::find(got.begin(), got.end(), "WAKE_RESUME_REFUSED:ep: " + text), got.end());
    EXPECT_EQ(info("ep").host_error, text);
  }
}

TEST_F(Reconcile, FailedResumeKeepsItsErrorAndASuccessClearsIt) {
  add_adapter("h");
  const fs::path ep = perch("ep", {.status = "offline", .adapter = "h", .rest_state = "active"});
  ledger("ep", "sess-1", "h");
  PsycheHostTable table;
  // The target still names the socket nobody answers, so the launch fails at the connect.
  wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
  auto got = lines.take();
  ASSERT_EQ(got.size(), 1u);
  // Only the start is compared, since the rest is the text of the connect error.
  EXPECT_TRUE(got[0].starts_with("WAKE_RESUME_FAIL:ep: broker connect: ")) << got[0];
  EXPECT_TRUE(info("ep").host_error.value_or("").starts_with("WAKE-resume could not launch the harness: broker "
                                                              "connect: "));
  // Without a process there is no custody, so no pid file may be left behind that a later pass
  // could take for one.
  EXPECT_FALSE(fs::exists(ep / "resume.pid"));

  // Nothing but the broker changes here: the same record and ledger row now lead to a resume.
  auto state = broker();
  ASSERT_TRUE(state);
  wake_recorded_sessions(target, inputs, table, store::DaemonConfig{}, proto::BrainStartReason::Cold);
  got = lines.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("WAKE_RESUME:ep: resuming session sess-1 under h (pid ")) << got[0];
  EXPECT_EQ(info("ep").host_error, std::nullopt);
}

// Seven perches cover the cases: two are resumed, one is refused, two are skipped with a line and
// two are passed over in silence.
TEST_F(Reconcile, RestartResumesWhatTheOldBrokerHostedAndNothingElse) {
  const std::uint32_t dead = kyt::testing::dead_pid();
  add_adapter("h");
  // Bound under the old broker.
  perch("bound", {.status = "online", .adapter = "h", .controllable = true});
  // Online and controllable is how a hosted session leaves its record; the ledger row supplies the
  // id to resume.
  ledger("bound", "harness-sid", "h");
  // Spawned by `endpoint run`, never bound: comes back as a fresh session.
  perch("spawned", {.status = "unbound", .adapter = "h", .pid = dead});
  // Its resumed process still runs: never a second copy.
  const fs::path kept = perch("kept", {.status = "online", .adapter = "h", .controllable = true});
  ledger("kept", "k-sid", "h");
  // The sleep is started before the file is written, as custody needs: a process younger than
  // resume.pid would count as a reused id.
  write_file(kept / "resume.pid", std::to_string(background("sleep", {"1000"})));
  perch("noledger", {.status = "online", .adapter = "h", .controllable = true});
  perch("noadapter", {.status = "online", .controllable = true});
  // The adapter is missing from the record and from the ledger row, so neither can supply one.
  ledger("noadapter", "n-sid", std::nullopt);
  perch("offline", {.status = "offline", .adapter = "h", .controllable = true});
  ledger("offline", "o-sid", "h");
  perch("shell", {.status = "online", .state = "shell", .adapter = "h", .controllable = true});
  ledger("shell", "s-sid", "h");

  // No broker: nothing at all.
  resume_after_restart(target, inputs);
  // Without an answer nobody can tell which sessions are hosted already, so not even a skip is
  // written.
  EXPECT_TRUE(lines.take().empty());

  auto state = broker();
  ASSERT_TRUE(state);
  resume_after_restart(target, inputs);
  auto got = lines.take();
  std::sort(got.begin(), got.end());
  // "offline" and "shell" give no line: the first was not running under the old broker, the second
  // is no live agent.
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  const auto bound_pid = read_resume_pid(store::perch_dir("bound"));
  const auto spawned_pid = read_resume_pid(store::perch_dir("spawned"));
  ASSERT_TRUE(bound_pid && spawned_pid);
  EXPECT_EQ(got[0], fmt::format("DAEMON_RESTART_RESUME:bound: resuming session harness-sid under h (pid {}) \u2014 "
                                "online at bind",
                                *bound_pid));
  // The session id is left open because this perch has no ledger row to take it from.
  EXPECT_TRUE(got[1].starts_with("DAEMON_RESTART_RESUME:spawned: resuming session ")) << got[1];
  EXPECT_EQ(got[2],
            "DAEMON_RESTART_RESUME_REFUSED:kept: custody pid still alive \u2014 refusing to re-run over a live process "
            "(dup guard)");
  EXPECT_EQ(got[3], "DAEMON_RESTART_RESUME_SKIP:noadapter: no adapter recorded to resume under");
  EXPECT_EQ(got[4], "DAEMON_RESTART_RESUME_SKIP:noledger: online kyt-hosted but no ledger session to resume");
  EXPECT_TRUE(command_line_comes_to_name(*bound_pid, "resume-bound-harness-sid"));
  // Shows that the [session.self] command ran, not the resume one.
  EXPECT_TRUE(command_line_comes_to_name(*spawned_pid, "fresh-spawned"));

  // Now hosted: a second start-up resumes nothing.
  resume_after_restart(target, inputs);
  got = lines.take();
  // The colon in the prefix leaves out the _REFUSED and _SKIP lines, which may well be written
  // again.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& l) { return l.starts_with("DAEMON_RESTART_RESUME:"); }),
            0);
}

// What the last stop noted as hosted comes back whatever its record says
// now (a hosted program that registered its endpoint itself left a
// listener's record); the note is taken by the first start-up.
TEST_F(Reconcile, RestartResumesWhatTheLastStopNoted) {
  const std::uint32_t dead = kyt::testing::dead_pid();
  add_adapter("h");
  // The two perches have matching records and ledgers, so the note alone can explain why only one
  // comes back.
  for (const char* id : {"listener", "unnoted"}) {
    // By its state this is no live agent and it has no status, so the record alone would not get
    // it resumed.
    perch(id, {.state = "ready_agent", .adapter = "h", .pid = dead});
    ledger(id, std::string(id) + "-sid", "h");
  }
  inputs.hosted_at_stop = dir.path() / "hosted-at-stop";
  // The note also holds an id with slashes and an empty one; neither may produce a line or stop
  // the listener's resume.
  ASSERT_TRUE(store::note_hosted_at_stop(inputs.hosted_at_stop, {"listener", "own/shells/box-0", ""}));
  auto state = broker();
  ASSERT_TRUE(state);
  resume_after_restart(target, inputs);
  const auto got = lines.take();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
  EXPECT_TRUE(got[0].starts_with("DAEMON_RESTART_RESUME:listener: resuming session listener-sid under h (pid "))
      << got[0];
  EXPECT_FALSE(fs::exists(inputs.hosted_at_stop));
}

TEST_F(Reconcile, OldLiveBinariesAreCollectedAndALinkIsOnlyUnlinked) {
  const fs::path ep = perch("ep", {.status = "online"});
  write_file(ep / ".live-bin" / "kyt", "x");
  write_file(ep / ".live-bin.old" / "kyt", "x");
  write_file(ep / ".live-bin.old-3" / "sub" / "kyt", "x");
  // Two near misses follow: a folder that merely shares the beginning of the name, and a plain
  // file whose name fits the old pattern.
  write_file(ep / ".live-binary" / "keep", "x");
  write_file(ep / ".live-bin.old-file", "a file, not a folder");
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "precious", "x");
  const fs::path other = perch("other", {.status = "online"});
  // Deleting through this link would empty a folder outside the perch; only the link itself may
  // go.
  fs::create_directory_symlink(outside, other / ".live-bin");

  gc_live_binaries(inputs.root, target.emit);
  EXPECT_TRUE(lines.take().empty());
  for (const char* gone : {".live-bin", ".live-bin.old", ".live-bin.old-3"}) EXPECT_FALSE(fs::exists(ep / gone)) << gone;
  EXPECT_TRUE(fs::exists(ep / ".live-binary" / "keep"));
  EXPECT_TRUE(fs::exists(ep / ".live-bin.old-file"));
  // symlink_status looks at the link itself, where a plain exists() would follow it to the folder
  // behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(other / ".live-bin")));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST_F(Reconcile, LegacyPsycheIsKilledOnlyWhenImageAndCommandLineConfirmIt) {
  // The manifest says bin/PsyWrap.exe while the running file is called psywrap, so the match has
  // to look past the folder, the letter case and the .exe ending.
  add_adapter("p", "[session.psyche_init]\ncommand = \"bin/PsyWrap.exe --serve\"\n");
  // The wrapper: a copy of sh named psywrap whose command line names the
  // psyche child perch.
  const fs::path wrapper = dir.path() / "psywrap";
  fs::copy_file("/bin/sh", wrapper);
  for (const std::string id : {"a", "b"}) perch(id, {.status = "online", .adapter = "p"});
  // The shell takes "a-psyche" as its $0, which does nothing but show on the command line. The
  // closing ":" keeps the shell from replacing itself with sleep, which would lose both the image
  // name and that argument.
  const std::uint32_t confirmed = background(wrapper.string(), {"-c", "sleep 1000; :", "a-psyche"});
  // Matches neither by image nor by command line, although b's child record names its pid.
  const std::uint32_t stranger = background("sleep", {"1000"});
  // The sweep reads the command line once and would decline a process whose exec is not finished,
  // so the test waits for it here.
  ASSERT_TRUE(command_line_comes_to_name(confirmed, "a-psyche"));
  const fs::path a_child = store::nest_perch_path(inputs.root, "a-psyche", "a");
  const fs::path b_child = store::nest_perch_path(inputs.root, "b-psyche", "b");
  write_file(a_child / "info.json",
             fmt::format(R"({{"id":"a-psyche","started":"1","pid":{},"session_id":"","state":"psyche"}})", confirmed));
  write_file(a_child / "ready", "");
  write_file(b_child / "info.json",
             fmt::format(R"({{"id":"b-psyche","started":"1","pid":{},"session_id":"","state":"psyche"}})", stranger));

  sweep_legacy_psyche(inputs, target.emit);
  auto got = lines.take();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     fmt::format("LEGACY_PSYCHE_SWEEP_DECLINE:b pid={}: no positive match (basename/cmdline did not "
                                 "confirm the `b-psyche` legacy wrapper) \u2014 left running",
                                 stranger),
                     fmt::format("LEGACY_PSYCHE_SWEEP_REAP:a pid={}: reaped stranded pre-W3 resident psyche + cleared "
                                 "its stale `a-psyche` ready registration",
                                 confirmed),
                 }));
  // A killed process may take a moment to disappear, so its end is polled for.
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(confirmed); }));
  EXPECT_TRUE(platform::pid_alive(stranger));
  EXPECT_FALSE(fs::exists(a_child / "info.json"));
  EXPECT_FALSE(fs::exists(a_child / "ready"));
  // A declined process keeps its record, as the sweep did not establish whose it is.
  EXPECT_TRUE(fs::exists(b_child / "info.json"));
}

TEST_F(Reconcile, WorkerReapRaisesAShortTimeToLiveAndZeroSwitchesItOff) {
  const std::uint64_t now = store::unix_seconds_now();
  perch("boss", {.status = "online"});
  perch("idle", {.status = "offline"});
  // Nests a worker under its parent with a start that lies age seconds back; the empty ready file
  // marks it as registered.
  auto worker = [&](const std::string& parent, const std::string& id, std::uint64_t age, bool ready) {
    const fs::path folder = store::nest_perch_path(inputs.root, id, parent);
    write_file(folder / "info.json",
               fmt::format(R"({{"id":"{}","started":"{}","pid":0,"session_id":"","state":"worker"}})", id, now - age));
    if (ready) write_file(folder / "ready", "");
  };
  struct Case {
    std::uint64_t ttl;
    std::vector<std::string> reaped;
  };
  // 60 s acts as an hour: only the worker older than that goes; with 0 no
  // age limit holds, and only the orphan of a parent that is not live goes.
  for (const Case& c : {Case{60, {"WORKER_REAPED:boss-w2 (parent boss, alive=true)",
                                  "WORKER_REAPED:idle-w1 (parent idle, alive=false)"}},
                        Case{0, {"WORKER_REAPED:idle-w1 (parent idle, alive=false)"}}}) {
    // Written anew for each case, because the round before has removed some of them. With 60
    // raised to 3600, boss-w1 at 100 s stays and boss-w2 at 4000 s goes; idle-w1 at 61 s is far
    // below the limit and goes only because its parent is offline.
    worker("boss", "boss-w1", 100, true);
    worker("boss", "boss-w2", 4000, true);
    worker("idle", "idle-w1", 61, true);
    store::DaemonConfig settings;
    settings.worker_reap_ttl_secs = c.ttl;
    PsycheHostTable table;
    wake_recorded_sessions(target, inputs, table, settings, proto::BrainStartReason::Cold);
    auto got = lines.take();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.reaped) << c.ttl;
    EXPECT_TRUE(fs::exists(store::nest_perch_path(inputs.root, "boss-w1", "boss"))) << c.ttl;
  }
}

TEST_F(Reconcile, DisablingVariableHoldsThePassesButNotTheStartUp) {
  const fs::path ep = perch("ep", {.status = "unbound", .pid = kyt::testing::dead_pid()});
  // Collected by the start-up steps, so its disappearance tells that they have run.
  write_file(ep / ".live-bin" / "kyt", "x");
  auto state = broker();  // it answers, so a pass would mark ep offline
  ASSERT_TRUE(state);
  // Runs the real thread body until done() holds or eventually() gives up. The body takes no
  // inputs and so works from the data home, not from the fixture's inputs.
  auto run_until = [&](const std::function<bool()>& done) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&] { reconcile_live_hosts(target, stop, proto::BrainStartReason::Cold); });
    const bool held = eventually(done);
    // Set whether or not the condition held, since the join would otherwise never return. The join
    // in turn must come before the return, as the thread refers to locals of this lambda.
    stop->store(true);
    thread.join();
    return held;
  };
  {
    kyt::testing::ScopedEnv off(kyt::testing::EnvOverrides{{kReconcileDisableVariable, std::string()}});
    EXPECT_TRUE(run_until([&] {
      // Returning false keeps the polling going until start-up has removed the folder; only then
      // is the wait worth its time.
      if (fs::exists(ep / ".live-bin")) return false;
      std::this_thread::sleep_for(300ms);  // room for a pass that must not come
      return true;
    }));
    EXPECT_EQ(info("ep").status, "unbound");
  }
  // The block has ended and restored the environment, so the second thread also makes its passes,
  // and the same record that stayed unbound above now goes offline.
  EXPECT_TRUE(run_until([&] { return info("ep").status == "offline"; }));
}

}  // namespace
}  // namespace kyt::brain
