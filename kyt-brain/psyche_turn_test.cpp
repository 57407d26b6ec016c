/*
 * Drives whole turns, dispatches, signoffs and shutdowns against real files in a temporary data
 * home, with two small shell scripts standing in for the psyche and echo roles. The scripts record
 * what they were given and choose their exit by flag files beside them, so a test sets up a
 * failure by writing `exit` or `echo-fail` and undoes it by removing the file. Several tests run
 * turn after turn on the same perch, so their steps depend on the custody, markers and drops left
 * by the steps before.
 */
#include "kyt-brain/psyche_turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kyt-brain/psyche_dispatch.h"
#include "kyt-brain/psyche_signoff.h"
#include "kyt-context/context_store.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-psyche/psyche_custody.h"
#include "kyt-psyche/psyche_support.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/perch_store.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using kyt::testing::read_file;
using psyche::TurnVerdict;

using kyt::testing::write_file;

// The psyche role: notes its arguments, standard input and context file,
// prints a notify and a reply event, and exits with the code in `exit`
// (0 when absent). The echo role prints a summary, or fails when
// `echo-fail` exists.
constexpr std::string_view kResume = R"(d=$(dirname "$0")
printf '%s\n' "$@" > "$d/args"
cat > "$d/stdin"
cat "$5" > "$d/context"
echo '<EVENT type="notify">work finished</EVENT>'
echo '<EVENT type="reply">to nobody</EVENT>'
if [ -f "$d/exit" ]; then echo failing >&2; exit $(cat "$d/exit"); fi
)";
// Finds its flag file through the script's own folder, and reads standard input to the end first
// so the writing side does not meet a closed pipe.
constexpr std::string_view kEcho = R"(d=$(dirname "$0")
cat > /dev/null
if [ -f "$d/echo-fail" ]; then echo echo broke >&2; exit 3; fi
echo "<live-context>echoed summary</live-context>"
)";

// Members are initialised in the order declared, and the order matters: the test environment is
// entered first, and the three paths are built from `dir`. `drops` is not created here; tests make
// it by writing a drop, or the echo does.
class PsycheTurn : public kyt::testing::KytTest {
 protected:
  kyt::testing::ScopedEnv scope = kyt.enter();
  kyt::testing::TempDir dir;
  fs::path roles = dir.path() / "roles";
  fs::path drops = dir.path() / "drops";
  fs::path cwd = dir.path() / "proj";

  void SetUp() override {
    write_file(roles / "resume.sh", kResume);
    write_file(roles / "echo.sh", kEcho);
    fs::create_directories(cwd);
    perch(R"(,"status":"online","cwd":")" + cwd.string() + "\"");
  }
  // `extra` is pasted in before the closing brace, so it must start with a comma and be valid JSON
  // up to there. The whole file is rewritten, which also drops fields that earlier turns added,
  // such as last_active_ms.
  void perch(const std::string& extra) {
    write_file(store::perch_dir("ag") / "info.json",
               R"({"id":"ag","started":"1","pid":0,"session_id":"live-sid","state":"live_agent")" + extra + "}");
  }
  // An empty `session` selects a manifest with just a commune folder; a test that wants no folders
  // passes a bare "[session]" table instead. The argument order of psyche_resume is fixed by the
  // script, which reads the context file as its fifth argument.
  psyche::PsycheHost host(std::string session = "") {
    if (session.empty()) {
      session = "[session]\ncommune_dir = \"" + drops.string() + "\"\n";
    }
    auto m = runtime::parse_manifest(
        "[adapter]\nname = \"p\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n" + session +
        "[session.psyche_init]\ncommand = \"true\"\n"
        "[session.psyche_resume]\ncommand = \"sh " + (roles / "resume.sh").string() +
        " {id} {session_id} {parent_session_id} {subnet} {psyche_context_file}\"\n"
        "[session.echo_commune]\ncommand = \"sh " + (roles / "echo.sh").string() + "\"\n");
    EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
    store::DaemonConfig settings;
    // With a window of 0 a test can write a drop and have the very next turn ingest it.
    settings.protection_window_ms = 0;
    return *psyche::build_psyche_host(*m, "ag", settings, std::nullopt);
  }
  // The script writes one argument per line, so index 0 is the endpoint id and index 1 the
  // psyche's session id. The file shows the latest run, as each run overwrites it.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(roles / "args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::optional<std::string> custody() const { return store::PsycheCustody::load(psyche_perch_dir("ag")); }
  std::string live_context() const { return read_file(context::live_context_path(store::tracked_dir(), "ag")); }
};

TEST_F(PsycheTurn, DropsMarkerFreshAndResumedPsycheAndTheEchoDrop) {
  const psyche::PsycheHost h = host();
  write_file(drops / "ag-commune.md", "<live-context>first facts</live-context>");

  // No marker: the drop is applied, no role runs.
  auto r = run_psyche_turn(h, "live-sid");
  ASSERT_TRUE(r) << r.error();
  // NotRun is the verdict a turn starts with; it shows that the gate, not a role, ended this turn.
  EXPECT_EQ(r->verdict.kind, TurnVerdict::Kind::NotRun);
  EXPECT_FALSE(r->more_done);
  ASSERT_EQ(r->ingested.size(), 1u);
  EXPECT_FALSE(fs::exists(drops / "ag-commune.md"));
  // The tags of the drop are gone and its text stands on the last line. Only the ending is
  // compared because the store puts other text before it.
  EXPECT_TRUE(live_context().ends_with("\nfirst facts")) << live_context();
  // The script writes `args` first thing, so its absence proves the role never started.
  EXPECT_FALSE(fs::exists(roles / "args"));
  // This perch has no rest state, which takes the branch that stamps the time.
  EXPECT_TRUE(store::read_info_json(store::perch_dir("ag"))->last_active_ms);

  // Marker, no custody: a fresh psyche with the assembled context.
  daemon::write_more_done_marker("ag");
  r = run_psyche_turn(h, "live-sid");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->verdict, (TurnVerdict{TurnVerdict::Kind::Succeeded, {}}));
  EXPECT_TRUE(r->more_done);
  const std::optional<std::string> id = custody();
  ASSERT_TRUE(id);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  const fs::path context_file = psyche_perch_dir("ag") / "psyche-context.txt";
  // {session_id} is the psyche's new id and not the live one, which arrives as the parent; this
  // pins the swap made in psyche_role_substitutions.
  EXPECT_EQ(args(), (std::vector<std::string>{"ag", *id, "live-sid", "local", context_file.string()}));
  EXPECT_EQ(read_file(roles / "stdin"), "<pulse/>\n");
  EXPECT_NE(read_file(roles / "context").find("first facts"), std::string::npos) << read_file(roles / "context");
  // The echo's answer is left as an ordinary commune drop, which is how it reaches the context
  // store: the next turn ingests it.
  EXPECT_EQ(read_file(drops / "ag-commune.md"), "Source: echo-commune\n<live-context>echoed summary</live-context>\n");

  // The notify event became a notification; the reply had no owner.
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs);
  auto rows = notifs->list_for_subnet("local");
  ASSERT_TRUE(rows);
  // The script prints a notify and a reply on each run. A turn sets no owner on its dispatch
  // context, so the reply is not posted.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "psyche");
  EXPECT_EQ((*rows)[0].from_id, "ag-psyche");
  EXPECT_EQ((*rows)[0].body, "work finished");

  // Next turn: the echo drop is ingested; the psyche resumes with an empty
  // context file.
  daemon::write_more_done_marker("ag");
  r = run_psyche_turn(h, "live-sid");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ingested.size(), 1u);
  EXPECT_TRUE(live_context().ends_with("\nechoed summary")) << live_context();
  // The same id before and after, both in the custody file and in the arguments, is what makes
  // this a resume.
  EXPECT_EQ(custody(), id);
  EXPECT_EQ(args()[1], *id);
  EXPECT_EQ(read_file(context_file), "");
  const std::string digest = read_file(store::perch_dir("ag") / "digest.log");
  EXPECT_NE(digest.find("psyche_download"), std::string::npos);
  EXPECT_NE(digest.find("echo_mirror"), std::string::npos);
}

TEST_F(PsycheTurn, FailuresGiveTheirVerdictsAndLines) {
  const psyche::PsycheHost h = host();
  // Sets the marker each time because a turn uses it up; without it no role would run. It also
  // expects a value from each turn, since a failed role or echo is a verdict and not an error of
  // the call.
  auto turn = [&]() {
    daemon::write_more_done_marker("ag");
    ::testing::internal::CaptureStderr();
    auto r = run_psyche_turn(h, "live-sid");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r);
    return std::pair{r ? r->verdict : TurnVerdict{}, err};
  };

  // Exit 95: custody cleared, PSYCHE_RESEED, and the next turn is fresh.
  write_file(roles / "exit", "95");
  auto [verdict, err] = turn();
  EXPECT_EQ(verdict, (TurnVerdict{TurnVerdict::Kind::Failed, "turn: psyche turn exited with code 95: failing"}));
  // The exact match also shows that the echo still ran without complaint after the failed role.
  EXPECT_EQ(err, "PSYCHE_RESEED:ag\n");
  // This turn began without custody, so the id it had just saved is the one that was cleared.
  EXPECT_FALSE(custody());

  // The role fails and the echo fails: only the turn's text is the verdict.
  write_file(roles / "exit", "2");
  write_file(roles / "echo-fail", "");
  std::tie(verdict, err) = turn();
  EXPECT_EQ(verdict.text, "turn: psyche turn exited with code 2: failing");
  EXPECT_EQ(err, "PSYCHE_COMMUNE_SYNC_FAIL:ag: echo-commune exited with code 3: echo broke\n");
  // Exit 2 keeps the new id: a plain failure is retried in the same session, and 95 alone gives it
  // up.
  EXPECT_TRUE(custody());

  // The role succeeds, the echo fails.
  fs::remove(roles / "exit");
  std::tie(verdict, err) = turn();
  // Same echo failure as before, but now it reaches the verdict, since no role error stands ahead
  // of it.
  EXPECT_EQ(verdict, (TurnVerdict{TurnVerdict::Kind::Failed, "commune-sync: echo-commune exited with code 3: echo broke"}));
  EXPECT_EQ(err, "PSYCHE_COMMUNE_SYNC_FAIL:ag: echo-commune exited with code 3: echo broke\n");

  // A failed role keeps a recorded error even though its echo succeeded, so
  // the budget's record is not wiped on the turn that made it.
  fs::remove(roles / "echo-fail");
  write_file(roles / "exit", "1");
  // Planted by hand before the turn; a turn whose role succeeds would let the echo clear it.
  ASSERT_TRUE(store::set_info_psyche_host_error(store::perch_dir("ag"), "earlier"));
  std::tie(verdict, err) = turn();
  EXPECT_EQ(verdict.kind, TurnVerdict::Kind::Failed);
  EXPECT_TRUE(store::read_info_json(store::perch_dir("ag"))->psyche_host_error);
}

TEST_F(PsycheTurn, SharedOrRelativeDropFoldersAndUnreadableDrops) {
  // Both folders the same (one with a trailing separator): ingested once.
  const psyche::PsycheHost same = host("[session]\ncommune_dir = \"" + drops.string() + "\"\nsignoff_dir = \"" +
                                       drops.string() + "/\"\n");
  write_file(drops / "ag-signoff.md", "bye");
  auto r = run_psyche_turn(same, "live-sid");
  ASSERT_TRUE(r) << r.error();
  // The two spellings differ by the final slash alone, and both normalise to the same folder.
  EXPECT_EQ(r->ingested.size(), 1u);

  // A drop that is not UTF-8 ends the turn before the gate.
  write_file(drops / "ag-commune.md", "\xff");
  daemon::write_more_done_marker("ag");
  EXPECT_FALSE(run_psyche_turn(same, "live-sid"));
  // The failed ingest returned before the marker was taken, so the request is still pending.
  EXPECT_TRUE(fs::exists(store::more_done_marker_path("ag")));
  // Both leftovers must go, or the turns below would fail on the bad drop or run the role.
  fs::remove(drops / "ag-commune.md");
  fs::remove(store::more_done_marker_path("ag"));

  // Relative folders without a cwd: one line for the endpoint, ever (in
  // this process: the lines seen by earlier runs of the test are forgotten).
  psyche::forget_warnings();
  // Rewrites the perch without a cwd, so relative folders have no base.
  perch(R"(,"status":"online")");
  const psyche::PsycheHost relative = host("[session]\ncommune_dir = \"in\"\nsignoff_dir = \"out\"\n");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_psyche_turn(relative, "live-sid"));
  // Two folders over two turns are skipped four times, but all share the endpoint's key, so just
  // the first, for "in", is printed.
  EXPECT_TRUE(run_psyche_turn(relative, "live-sid"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "DROP_INGEST_SKIP:ag: relative drop dir in has no endpoint cwd to resolve against \u2014 context ingest "
            "skipped until bind records a cwd\n");
}

TEST_F(PsycheTurn, AssembledContextOrFreshMarkerAndTheRoleBound) {
  // Neither folder is set and nothing was ingested, so there is no context to assemble and the
  // placeholder is used.
  const psyche::PsycheHost h = host("[session]\n");
  daemon::write_more_done_marker("ag");
  ASSERT_TRUE(run_psyche_turn(h, "live-sid"));
  EXPECT_EQ(read_file(roles / "context"), "<fresh-psyche/>");
  // One period below the floor, one above it and one exactly on it.
  for (auto [period, bound] : {std::pair{10'000u, 30'000}, {45'000u, 45'000}, {30'000u, 30'000}}) {
    EXPECT_EQ(psyche_role_bound(period).count(), bound);
  }
}

TEST_F(PsycheTurn, DormantEndpointPastItsIdleLimitIsSuspended) {
  // Dormant since the first millisecond of the Unix epoch, so any real clock is far past the 1000
  // ms limit.
  perch(R"(,"status":"online","cwd":")" + cwd.string() +
        R"(","rest_state":"dormant","dormant_since_ms":1,"auto_suspend_after_ms":1000)");
  ASSERT_TRUE(run_psyche_turn(host(), "live-sid"));
  EXPECT_EQ(store::read_info_json(store::perch_dir("ag"))->rest_state, "suspended");
  // A suspended endpoint is left alone, and never touched as active.
  ASSERT_TRUE(run_psyche_turn(host(), "live-sid"));
  EXPECT_EQ(store::read_info_json(store::perch_dir("ag"))->rest_state, "suspended");
  // Neither the dormant nor the suspended path stamps the time, and perch() wrote none.
  EXPECT_FALSE(store::read_info_json(store::perch_dir("ag"))->last_active_ms);
}

TEST_F(PsycheTurn, DispatchOutcomes) {
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs);
  store::EpochCounter epoch = store::EpochCounter::load(store::psyche_ops_path());
  PsycheDispatch context;
  context.from = "ag-psyche";
  context.notifications = PsycheNotifContext{&*notifs, &epoch, "node", "local", {}, 5};
  context.registry_dir = store::ulkery_dir();
  using P = psyche::PsycheReply;
  using K = PsycheDispatchOutcome::Kind;
  // One event per outcome, in order: blank text, a reply without an owner, a body one character
  // over the limit, and a body exactly at the limit with a space on each side. The last is two
  // characters too long as written and still passes, so the limit applies after trimming.
  const std::vector<P> events{{P::Kind::Notify, "  \n "},
                              {P::Kind::Reply, "hi"},
                              {P::Kind::Notify, std::string(kMaxPsycheBody + 1, 'x')},
                              {P::Kind::Notify, " " + std::string(kMaxPsycheBody, 'y') + " "}};
  std::vector<K> kinds;
  for (const auto& o : dispatch_psyche_outputs(events, context)) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::EmptyBody, K::NoOwner, K::TooLarge, K::NotifyPosted}));
  context.owner = "  ";
  // An owner of blanks alone counts as no owner.
  EXPECT_EQ(dispatch_psyche_outputs({{P::Kind::Reply, "hi"}}, context)[0].kind, K::NoOwner);
  context.owner = "ag";
  const auto delivered = dispatch_psyche_outputs({{P::Kind::Reply, " done "}}, context);
  EXPECT_EQ(delivered[0].kind, K::ReplyDelivered);
  EXPECT_EQ(delivered[0].owner, "ag");
  // `delivery` is tested twice: whether there is a delivery at all, then whether it succeeded.
  ASSERT_TRUE(delivered[0].delivery && *delivered[0].delivery);
  EXPECT_EQ(**delivered[0].delivery, daemon::LocalDelivery::Queued);
}

// A notification id must not come back when the psyche counter file does:
// it is the key of the row here and on every peer it is copied to.
TEST_F(PsycheTurn, ANotifyAfterThePsycheCounterWentBackGetsANewId) {
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs);
  using K = PsycheDispatchOutcome::Kind;
  // Loads the counter from its file on every call, as each turn does, so removing the file between
  // two calls really sets it back.
  const auto notify = [&] {
    store::EpochCounter epoch = store::EpochCounter::load(store::psyche_ops_path());
    PsycheDispatch context;
    context.from = "ag-psyche";
    context.notifications = PsycheNotifContext{&*notifs, &epoch, "node", "local", {}, 5};
    context.registry_dir = store::ulkery_dir();
    const auto outcomes = dispatch_psyche_outputs({{psyche::PsycheReply::Kind::Notify, "look"}}, context);
    EXPECT_EQ(outcomes[0].kind, K::NotifyPosted) << outcomes[0].error;
  };
  notify();
  EXPECT_EQ(store::EpochCounter::load(store::psyche_ops_path()).value(), 1u);  // the counter still moves on
  // The counter starts over from here; an id built from its value alone would repeat the first
  // one.
  fs::remove(store::psyche_ops_path());
  notify();
  auto rows = notifs->list_for_subnet("local");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE((*rows)[0].notif_id, (*rows)[1].notif_id);
  // Ids carry the node id given in the context as their prefix, here "node".
  for (const auto& row : *rows) EXPECT_TRUE(row.notif_id.starts_with("node:")) << row.notif_id;
}

TEST_F(PsycheTurn, SignoffRunsTheEchoThenRemovesTheReadyMarker) {
  const psyche::PsycheHost h = host();
  const fs::path ready = store::ready_marker_path("ag");
  write_file(ready, "");
  auto done = signoff_psyche(h, "live-sid");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->echo_ran);
  EXPECT_TRUE(done->signed_off);
  EXPECT_FALSE(fs::exists(ready));
  EXPECT_TRUE(fs::exists(drops / "ag-commune.md"));

  // No session id: no echo; a marker already gone is a teardown all the same.
  fs::remove(drops / "ag-commune.md");
  // The marker was removed by the signoff above and is not written again, so this also covers a
  // teardown that finds nothing to remove.
  done = signoff_psyche(h, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->echo_ran);
  EXPECT_FALSE(fs::exists(drops / "ag-commune.md"));

  // An echo failure is reported, and the marker still goes.
  write_file(roles / "echo-fail", "");
  // Put back because the earlier signoff removed it; otherwise the check below would prove
  // nothing.
  write_file(ready, "");
  done = signoff_psyche(h, "live-sid");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "echo failed during signoff: echo-commune exited with code 3: echo broke");
  EXPECT_FALSE(fs::exists(ready));

  // A marker that cannot be removed (a folder with content).
  fs::remove(roles / "echo-fail");
  // Turns the marker path into a folder holding a file, which can't be removed as a single entry.
  // The echo must work again by now, since an echo error would be reported in place of the
  // teardown error.
  write_file(ready / "inside", "");
  done = signoff_psyche(h, "live-sid");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("teardown failed during signoff: ")) << done.error();
}

TEST_F(PsycheTurn, ShutdownLinesForEachKindOfAgent) {
  // Without the psyche_init table the manifest gives no psyche host, which leads to the soft-stop
  // path.
  auto manifest = [&](bool psyche) {
    return runtime::parse_manifest(std::string("[adapter]\nname = \"p\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n") +
                                   "[session]\ncommune_dir = \"" + drops.string() + "\"\n" +
                                   (psyche ? "[session.psyche_init]\ncommand = \"true\"\n" : "") +
                                   "[session.echo_commune]\ncommand = \"sh " + (roles / "echo.sh").string() + "\"\n");
  };
  const fs::path ready = store::ready_marker_path("ag");
  struct Case {
    // When has_manifest is false no manifest is passed at all, and `psyche` has no effect.
    bool has_manifest, psyche;
    std::string session;
    bool echo_fails;
    std::string line;
  } cases[] = {
      {true, true, "live-sid", false, "SHUTDOWN:ag echo_ran=true signed_off=true\n"},
      {true, true, "", false, "SHUTDOWN:ag echo_ran=false signed_off=true\n"},
      {true, false, "live-sid", false, "SHUTDOWN:ag (non-live soft-stop)\n"},
      {false, true, "live-sid", false, "SHUTDOWN:ag (non-live soft-stop)\n"},
      {true, true, "live-sid", true,
       "SHUTDOWN_FAIL:ag: echo failed during signoff: echo-commune exited with code 3: echo broke\n"},
  };
  for (const Case& c : cases) {
    write_file(store::perch_dir("ag") / "info.json",
               R"({"id":"ag","started":"1","pid":0,"session_id":")" + c.session + R"(","state":"live_agent"})");
    // Written anew for each case, so the check that it is gone holds for the failing echo and the
    // soft stops too.
    write_file(ready, "");
    if (c.echo_fails) write_file(roles / "echo-fail", "");
    std::optional<runtime::Manifest> m;
    if (c.has_manifest) m = *manifest(c.psyche);
    ::testing::internal::CaptureStderr();
    const int status = shutdown_live_agent("ag", m, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // The expected status is derived from the expected line, which ties the two together: 1 goes
    // with SHUTDOWN_FAIL and nothing else.
    EXPECT_EQ(status, c.line.starts_with("SHUTDOWN_FAIL:") ? 1 : 0) << c.line;
    EXPECT_FALSE(fs::exists(ready)) << c.line;
    fs::remove(roles / "echo-fail");
  }
  ::testing::internal::CaptureStderr();
  // The id would lead out of its folder as a path; it is refused before a perch is read. Only the
  // start of the line is compared, leaving the validator's wording free.
  EXPECT_EQ(shutdown_live_agent("../ag", std::nullopt, std::nullopt), 1);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("SHUTDOWN_FAIL:../ag: "));
}

}  // namespace
}  // namespace kyt::brain
