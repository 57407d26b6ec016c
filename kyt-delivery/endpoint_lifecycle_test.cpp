/*
 * Drives rest-state transitions on info.json records written to disk, then reads back the record,
 * the markers, the nudge files and the spool. The fixture's perch() helper fixes the state a
 * transition starts from through the status text and extra keys, and FakeShellHost captures what
 * the cascade asks for. The nudge files belong to the node and not to one endpoint, so a check
 * that they are absent needs them cleared or never made beforehand. One test forks two processes
 * to show that the perch lock orders racing transitions, while the bind rule is a plain function
 * checked without the fixture.
 */
#include "kyt-delivery/endpoint_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyt-delivery/notif_posting.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"
#include "test-support/temp_dir.h"
#include "test-support/test_watchdog.h"

namespace kyt::daemon {
namespace {

namespace fs = std::filesystem;
using RS = RestState;

// Records what the cascade asked of the shells and answers with warnings.
struct FakeShellHost : ShellTransitionHost {
  std::vector<std::pair<bool, bool>> calls;  // (suspend, wake)
  std::vector<std::string> warnings;
  std::vector<std::string> apply_shell_transition(const fs::path&, std::string_view,
                                                  const std::vector<runtime::LoadedAdapter>&, const fs::path&,
                                                  bool suspend, bool wake) override {
    // The pair keeps the argument order, so a wake is recorded as {false, true} and a suspension
    // as {true, false}.
    calls.emplace_back(suspend, wake);
    return warnings;
  }
};

using kyt::testing::read_file;

class LifecycleTest : public kyt::testing::KytTest {
 protected:
  // The overrides must be in place before a test body asks for a store path, since perch() writes
  // wherever store::perch_dir points.
  void SetUp() override { env_.emplace(kyt.overrides()); }

  // A perch whose liveness is settled by its status text; `keys` are extra
  // info.json members.
  fs::path perch(std::string_view id, std::string_view status, std::string_view keys = "") {
    const fs::path dir = store::perch_dir(id);
    fs::create_directories(dir);
    // Doubled braces are literal ones in a fmt string. The comma is added only when there are
    // extra members, so the JSON stays valid without them: keys of "rest_state":"dormant" end the
    // object with ,"rest_state":"dormant"} after the status.
    std::ofstream(dir / "info.json") << fmt::format(
        R"({{"id":"{}","started":"100","pid":0,"session_id":"s","state":"ready_agent","status":"{}"{}{}}})", id, status,
        keys.empty() ? "" : ",", keys);
    return dir;
  }

  // Removing a file that is not there is no error, so this may run before the first nudge has been
  // made.
  void clear_nudges() {
    fs::remove(store::advertise_now_path());
    fs::remove(store::sync_pull_now_path());
  }

  // Optional so that it can be filled in SetUp and not when the fixture is constructed; it lasts
  // until the fixture is destroyed.
  std::optional<kyt::testing::ScopedEnv> env_;
};

// Reads the same clock as the transition's own stamp, so two calls around a transition bracket
// that stamp.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Each row gives a status and a recorded word, which together settle the starting state. The
// unbound row recorded "active" must start from Dormant and the offline one from Suspended, which
// shows that the record counts only for a live endpoint.
TEST_F(LifecycleTest, EveryCellOfTheTableWithItsEffects) {
  struct Case {
    std::string status;    // "online" live, "offline" dead, "unbound"
    std::string rest;      // rest_state key, empty for none
    RestEvent event;
    // Empty when the event must change nothing.
    std::optional<RestEdge> edge;
  };
  const std::optional<RestEdge> none;
  const std::vector<Case> cases = {
      {"online", "", RestEvent::Detach, RestEdge{RS::Active, RS::Dormant}},
      {"online", "active", RestEvent::Shift, RestEdge{RS::Active, RS::Dormant}},
      {"online", "", RestEvent::Suspend, RestEdge{RS::Active, RS::Suspended}},
      {"online", "active", RestEvent::IdleCheck, none},
      {"online", "active", RestEvent::Wake, none},
      {"online", "dormant", RestEvent::Detach, none},
      {"online", "dormant", RestEvent::Shift, none},
      {"online", "dormant", RestEvent::Suspend, RestEdge{RS::Dormant, RS::Suspended}},
      {"online", "dormant", RestEvent::Wake, RestEdge{RS::Dormant, RS::Active}},
      {"unbound", "active", RestEvent::Suspend, RestEdge{RS::Dormant, RS::Suspended}},
      {"unbound", "", RestEvent::Wake, RestEdge{RS::Dormant, RS::Active}},
      {"unbound", "", RestEvent::Detach, none},
      {"online", "suspended", RestEvent::Detach, none},
      {"online", "suspended", RestEvent::Suspend, none},
      {"online", "suspended", RestEvent::IdleCheck, none},
      {"online", "suspended", RestEvent::Wake, RestEdge{RS::Suspended, RS::Active}},
      {"offline", "active", RestEvent::Suspend, none},
      {"offline", "active", RestEvent::Wake, RestEdge{RS::Suspended, RS::Active}},
      {"offline", "dormant", RestEvent::Shift, none},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("case {}: {} rest={} event={}", n, c.status, c.rest, static_cast<int>(c.event)));
    // A fresh id for each row gives it a perch of its own, so no marker or record carries over
    // from the row before.
    const std::string id = fmt::format("ep{}", n++);
    // The old stamp of 5 lies far below the clock's present value, so a transition that kept it
    // would fail the checks further down.
    const fs::path dir =
        perch(id, c.status, c.rest.empty() ? "" : fmt::format(R"("rest_state":"{}","dormant_since_ms":5)", c.rest));
    const std::string before = read_file(dir / "info.json");
    // Without this, the nudges of an earlier row would look like effects of this one.
    clear_nudges();
    FakeShellHost shells;
    const std::uint64_t t0 = wall_ms();
    // The time passed in is 1'000'000, far from the wall clock, so the bracket check below also
    // proves that the stamp is not taken from this argument.
    auto got = transition_endpoint_state(id, c.event, 1'000'000, std::nullopt, shells);
    const std::uint64_t t1 = wall_ms();
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(*got, c.edge);
    const bool marker = fs::exists(dir / ".more-done");
    if (!c.edge) {
      // Compared as text, so even a rewrite of the record with other formatting would fail.
      EXPECT_EQ(read_file(dir / "info.json"), before);
      EXPECT_FALSE(marker);
      EXPECT_FALSE(fs::exists(store::advertise_now_path()));
      EXPECT_FALSE(fs::exists(store::sync_pull_now_path()));
      EXPECT_TRUE(shells.calls.empty());
      continue;
    }
    auto info = store::read_info_json(dir);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->rest_state, std::string(store::rest_state_text(c.edge->to)));
    if (c.edge->to == RS::Dormant) {
      // The stamp must fall between the two clock readings taken around the call.
      ASSERT_TRUE(info->dormant_since_ms.has_value());
      EXPECT_GE(*info->dormant_since_ms, t0);
      EXPECT_LE(*info->dormant_since_ms, t1);
    } else {
      EXPECT_FALSE(info->dormant_since_ms.has_value());
    }
    // The done marker belongs to leaving active: a suspension from active writes it, one from
    // dormant does not.
    EXPECT_EQ(marker, c.edge->from == RS::Active);
    EXPECT_EQ(fs::exists(store::sync_pull_now_path()), c.edge->to == RS::Active);
    EXPECT_TRUE(fs::exists(store::advertise_now_path()));
    const bool wake = c.edge->to == RS::Active;
    const bool suspend = c.edge->to == RS::Suspended;
    // An edge to dormant expects an empty list; a wake or a suspension expects a single call.
    const std::vector<std::pair<bool, bool>> expected_calls =
        wake || suspend ? std::vector<std::pair<bool, bool>>{{suspend, wake}} : std::vector<std::pair<bool, bool>>{};
    EXPECT_EQ(shells.calls, expected_calls);
  }
}

// A warning from the shell host is output only: the edge is still returned as a success.
TEST_F(LifecycleTest, CascadeWarningsArePrintedAndNeverFailTheTransition) {
  perch("owner", "online", R"("rest_state":"dormant")");
  FakeShellHost shells;
  // The second warning carries a terminal escape sequence, to see what reaches standard error.
  shells.warnings = {"shell sh-1 did not start", "sh-2: \x1b[2Jgone"};
  ::testing::internal::CaptureStderr();
  auto got = transition_endpoint_state("owner", RestEvent::Wake, 0, std::nullopt, shells);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (RestEdge{RS::Dormant, RS::Active}));
  // Only the escape byte is dropped; the printable rest of the sequence, "[2J", stays in the line.
  EXPECT_EQ(err, "SHELL_CASCADE_WARN:owner: shell sh-1 did not start\nSHELL_CASCADE_WARN:owner: sh-2: [2Jgone\n");
}

TEST_F(LifecycleTest, WakeResurfacesMissedNotifications) {
  // The subnet record names "lab", the subnet that the notification below is posted to, and must
  // exist before the wake loads its subnet view.
  fs::create_directories(store::identity_dir());
  std::ofstream(store::subnet_json_path()) << R"({"subnets":[{"name":"lab",)"
                                           << R"("seed_hex":"0000000000000000000000000000000000000000",)"
                                           << R"("epoch":0,"created":"1"}]})";
  auto notifs = store::NotifStore::open();
  ASSERT_TRUE(notifs.has_value());
  auto epoch = store::EpochCounter::open();
  // Posted before the wake, while the endpoint's record says suspended, so it counts as missed.
  auto row = notifs->post("node", epoch, "lab", "agent", "issuer", "while you slept");
  ASSERT_TRUE(row.has_value());
  const fs::path dir = perch("sleeper", "online", R"("rest_state":"suspended")");

  auto got = transition_endpoint_state("sleeper", RestEvent::Wake, 0, std::nullopt);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, (RestEdge{RS::Suspended, RS::Active}));
  // Fetched again because the transition works through a store handle of its own; `row` still
  // holds what the post returned.
  auto stored = notifs->get(row->notif_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->seen.contains("sleeper"));
  // Re-surfacing must do two things: mark the notification as seen by the endpoint and put one
  // message into its spool.
  auto pending = store::Spool::pending_rows(dir);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_NE((*pending)[0].body.find("while you slept"), std::string::npos);
}

// Each row is a dormant endpoint with its own stamp, threshold and default. The first is idle for
// 1500 - 1000 = 500 ms against a default of 500 and is suspended. In the last the clock is behind
// the stamp, so the idle time is 0 and stays below the threshold of 100.
TEST_F(LifecycleTest, IdleCheckThresholds) {
  struct Case {
    std::string keys;
    // Empty stands for a node without a default, which differs from 0 only in how it is written:
    // both leave the rule off.
    std::optional<std::uint64_t> default_ms;
    std::uint64_t now;
    bool suspends;
  };
  const std::vector<Case> cases = {
      {R"("dormant_since_ms":1000)", 500, 1500, true},                               // exactly at the default
      {R"("dormant_since_ms":1000)", 500, 1499, false},                              // 1 ms short
      {R"("dormant_since_ms":1000,"auto_suspend_after_ms":0)", 500, 99999, false},   // own 0 disables
      {R"("dormant_since_ms":1000,"auto_suspend_after_ms":100)", 5000, 1100, true},  // own overrides default
      {R"("dormant_since_ms":1000)", std::nullopt, 99999, false},                    // no threshold at all
      {R"("auto_suspend_after_ms":100)", 100, 99999, false},                         // no dormant_since_ms
      {R"("dormant_since_ms":5000)", 0, 1000, false},                                // default 0
      {R"("dormant_since_ms":5000,"auto_suspend_after_ms":100)", std::nullopt, 1000, false},  // clock behind
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = fmt::format("idle{}", n++);
    perch(id, "online", R"("rest_state":"dormant",)" + c.keys);
    auto got = transition_endpoint_state(id, RestEvent::IdleCheck, c.now, c.default_ms);
    ASSERT_TRUE(got.has_value());
    // A row that must not suspend expects success with no edge, not an error.
    EXPECT_EQ(*got, c.suspends ? std::optional(RestEdge{RS::Dormant, RS::Suspended}) : std::nullopt);
  }
}

// The two readers differ on a word they do not know: the transition takes the live endpoint as
// active, while read_endpoint_state reports nothing.
TEST_F(LifecycleTest, UnknownRestStateCountsAsActiveButReadsAsNone) {
  const fs::path dir = perch("odd", "online", R"("rest_state":"sleepy")");
  EXPECT_EQ(read_endpoint_state(dir), std::nullopt);
  EXPECT_FALSE(is_endpoint_resting(dir));
  auto got = transition_endpoint_state("odd", RestEvent::Suspend, 0, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (RestEdge{RS::Active, RS::Suspended}));
  // The transition has replaced the unknown word, so the record can be read from now on.
  EXPECT_EQ(read_endpoint_state(dir), (EndpointRestInfo{RS::Suspended, std::nullopt, std::nullopt}));
  EXPECT_TRUE(is_endpoint_resting(dir));
  // A directory without a record counts as not resting.
  EXPECT_FALSE(is_endpoint_resting(dir / "missing"));
}

// "../victim" would lead to a perch that does exist, so its refusal shows that the id is checked
// before it becomes a path. "nobody" is a valid id and fails only for want of a record.
TEST_F(LifecycleTest, ForeignOrInvalidEndpointIsNotHostedHere) {
  perch("victim", "online");
  for (std::string_view id : {"nobody", "../victim", "", "a/b"}) {
    auto got = transition_endpoint_state(id, RestEvent::Suspend, 0, std::nullopt);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error(), "this endpoint is not hosted on this node — `kyt endpoint list` shows where it lives");
  }
  // A refused transition must not leave a perch directory behind.
  EXPECT_FALSE(fs::exists(store::ulkery_dir() / "nobody"));
  EXPECT_FALSE(fs::exists(store::advertise_now_path()));

  LocalEndpointLifecycle lifecycle(std::nullopt);
  // The same refusal through the proto interface, where the phrase must survive the conversion to
  // a plain string.
  auto out = lifecycle.transition("nobody", proto::LifecycleEdge{RestEvent::Wake, 0});
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find(proto::kNotHostedHere), std::string::npos);
  out = lifecycle.transition("victim", proto::LifecycleEdge{RestEvent::Suspend, 0});
  ASSERT_TRUE(out.has_value());
  // The record has no rest_state, so the live endpoint starts from active; the outcome carries the
  // display words, not the recorded ones.
  EXPECT_EQ(*out, (proto::TransitionOutcome{true, "Active", "Suspended"}));
}

TEST_F(LifecycleTest, RemoveFileOkSaysWhetherTheNudgeWasThere) {
  EXPECT_FALSE(store::remove_file_ok(store::advertise_now_path()));
  // Touched twice to show that an existing nudge is no obstacle; one removal then clears it.
  store::touch_advertise_now();
  store::touch_advertise_now();
  EXPECT_TRUE(store::remove_file_ok(store::advertise_now_path()));
  EXPECT_FALSE(fs::exists(store::advertise_now_path()));
}

// Follows one perch through two transitions, then uses a second perch for the failing echo.
TEST_F(LifecycleTest, EchoTransitionRunsTheEchoInPlaceOfTheMarker) {
  const fs::path dir = perch("psy", "online");
  int echoes = 0;
  // Counts its calls and succeeds; the transition wraps it as an EchoCommune.
  auto ok = [&](std::optional<std::string_view>) -> std::expected<void, std::string> {
    ++echoes;
    return {};
  };
  auto got = transition_endpoint_state_with_echo(dir, RestEvent::Detach, 0, std::nullopt, 4242, ok);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (RestEdge{RS::Active, RS::Dormant}));
  EXPECT_EQ(echoes, 1);
  EXPECT_FALSE(fs::exists(dir / ".more-done"));
  // The advertise nudge and the shells are left to the caller in this variant, so no nudge may
  // appear.
  EXPECT_FALSE(fs::exists(store::advertise_now_path()));
  // The stamp is the 4242 passed in, as this variant does not read the clock for it.
  EXPECT_EQ(read_endpoint_state(dir), (EndpointRestInfo{RS::Dormant, 4242, std::nullopt}));

  // From dormant no echo runs; a failed echo still persists the state.
  got = transition_endpoint_state_with_echo(dir, RestEvent::IdleCheck, 5242, 1000, 0, ok);
  ASSERT_TRUE(got.has_value());
  // The idle time is 5242 - 4242 = 1000, which just meets the default threshold of 1000.
  EXPECT_EQ(*got, (RestEdge{RS::Dormant, RS::Suspended}));
  EXPECT_EQ(echoes, 1);

  const fs::path other = perch("psy2", "online");
  got = transition_endpoint_state_with_echo(
      other, RestEvent::Suspend, 0, std::nullopt, 0,
      [](std::optional<std::string_view>) -> std::expected<void, std::string> { return std::unexpected("boom"); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "transition echo failed (state persisted): boom");
  // The call returned an error, yet the record reads suspended: callers must not take this error
  // to mean that the state is unchanged.
  EXPECT_EQ(read_endpoint_state(other), (EndpointRestInfo{RS::Suspended, std::nullopt, std::nullopt}));
}

// The rows cover a signoff without a session, one whose marker is already gone, and one whose echo
// fails while the marker must still be removed.
TEST_F(LifecycleTest, SignoffTeardown) {
  struct Case {
    std::optional<std::string> session;
    bool marker_present;
    bool echo_fails;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false},
      {"sess-1", false, false},
      {"sess-1", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = fmt::format("sign{}", n++);
    const fs::path dir = perch(id, "online");
    if (c.marker_present) std::ofstream(dir / "ready") << "";
    std::vector<std::optional<std::string>> echoed;
    auto echo = [&](std::optional<std::string_view> s) -> std::expected<void, std::string> {
      // The id is copied into a string because the view need not outlive the call.
      echoed.emplace_back(s ? std::optional<std::string>(std::string(*s)) : std::nullopt);
      if (c.echo_fails) return std::unexpected("echo broke");
      return {};
    };
    std::optional<DeliveryError> echo_error, teardown_error;
    SignoffResult r = run_signoff_teardown(c.session, id, echo, echo_error, teardown_error);
    EXPECT_EQ(r.echo_ran, c.session.has_value());
    EXPECT_TRUE(r.signed_off);
    EXPECT_EQ(echoed.size(), c.session ? 1u : 0u);
    if (c.session) {
      // The echo must get the session id that was passed in, not an empty one, which would mean
      // the turn's own session.
      EXPECT_EQ(echoed[0], c.session);
    }
    EXPECT_EQ(echo_error, c.echo_fails ? std::optional<DeliveryError>("echo broke") : std::nullopt);
    // Holds for the row without a marker too, as absence is no error.
    EXPECT_EQ(teardown_error, std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "ready"));
  }
  // A marker that cannot be removed reports the system's text.
  const fs::path dir = perch("stuck", "online");
  // A directory with something in it takes the marker's place, so removing it as a file fails.
  fs::create_directories(dir / "ready" / "inside");
  std::optional<DeliveryError> echo_error, teardown_error;
  (void)run_signoff_teardown(std::nullopt, "stuck", {}, echo_error, teardown_error);
  // The expected words are the system's text for the error number, not the store's own message.
  EXPECT_EQ(teardown_error, std::optional<DeliveryError>("Is a directory"));
}

// Two processes race Wake and Suspend on a dormant endpoint: serialised,
// exactly one edge leaves Dormant and the other starts where it ended.
TEST_F(LifecycleTest, RacingWakeAndSuspendNeverBothLeaveOneState) {
  const fs::path dir = perch("racer", "online");
  // Each round forks twice and writes the record: on a busy machine 200 of
  // them outrun the test's time, so rounds past the first 20 run only in the
  // first third of it.
  const auto bound = kyt::testing::test_bound();
  const auto until = std::chrono::steady_clock::now() + bound / 3;
  for (int round = 0; round < 200 && (round < 20 || std::chrono::steady_clock::now() < until); ++round) {
    SCOPED_TRACE(round);
    // Puts the record back to dormant, since the round before left it active or suspended.
    ASSERT_TRUE(store::set_info_rest_state(dir, "dormant", 1));
    // `go` holds both children back until they are released together; `done` carries their results
    // to the parent.
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
      kids[k] = ::fork();
      ASSERT_GE(kids[k], 0);
      // The child leaves through _exit and so never returns into the test framework or runs the
      // fixture's cleanup, which belong to the parent.
      if (kids[k] == 0) {
        ::close(go[1]);
        // Each child blocks until it can take one byte; the parent writes two, one for each.
        char b;
        (void)!::read(go[0], &b, 1);
        auto got = transition_endpoint_state("racer", k == 0 ? RestEvent::Wake : RestEvent::Suspend, 0, std::nullopt);
        // The message is the child's number as a raw byte, then the from and to states as digits.
        // "xx" stays when the transition failed or gave no edge.
        char out[3] = {static_cast<char>(k), 'x', 'x'};
        if (got && *got) {
          out[1] = static_cast<char>('0' + static_cast<int>((*got)->from));
          out[2] = static_cast<char>('0' + static_cast<int>((*got)->to));
        }
        (void)!::write(done[1], out, 3);
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(done[1]);
    (void)!::write(go[1], "gg", 2);
    ::close(go[1]);
    std::string edges[2];
    char buf[3];
    for (int i = 0; i < 2; ++i) {
      // Three bytes are far below the size up to which a pipe write is atomic, so the two messages
      // cannot mix and each read gets a whole one.
      ASSERT_EQ(::read(done[0], buf, 3), 3);
      // The results arrive in either order, so the child's number decides the slot: 0 for Wake, 1
      // for Suspend.
      edges[static_cast<int>(buf[0])] = std::string(buf + 1, 2);
    }
    ::close(done[0]);
    // Reaped in every round, so finished children do not pile up over the rounds.
    for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
    const char dormant = '0' + static_cast<int>(RS::Dormant);
    // Both edges were taken, chained: the first from Dormant, the second
    // from where the first ended.
    ASSERT_NE(edges[0], "xx");
    // Neither event can be left without an edge. If Wake goes first, the states run Dormant,
    // Active, Suspended; if Suspend goes first, they run Dormant, Suspended, Active.
    ASSERT_NE(edges[1], "xx");
    const bool wake_first = edges[0][0] == dormant;
    // If both edges started from Dormant, the two processes would have decided from the same
    // record, which the lock must prevent. If neither did, the starting state was lost.
    ASSERT_NE(wake_first, edges[1][0] == dormant) << edges[0] << " " << edges[1];
    const std::string& first = wake_first ? edges[0] : edges[1];
    const std::string& last = wake_first ? edges[1] : edges[0];
    // The later transition must have read what the earlier one wrote.
    EXPECT_EQ(last[0], first[1]);
    auto info = store::read_info_json(dir);
    ASSERT_TRUE(info && info->rest_state);
    // The record on disk must hold the end of the later edge; otherwise the earlier write landed
    // last.
    EXPECT_EQ(*info->rest_state, store::rest_state_text(static_cast<RS>(last[1] - '0')));
  }
}

// Of the seven rows only a suspended record without a live holder changes. An absent word and the
// unknown "sleepy" come back as they were, so a bind neither invents nor repairs a state.
TEST(RestStateAtBind, OnlyAShutDownEndpointNoOneHoldsComesBackActive) {
  struct Case {
    std::optional<std::string> prior;
    bool prior_live;
    std::optional<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"suspended", false, "active"},   {"suspended", true, "suspended"}, {"dormant", false, "dormant"},
      {"dormant", true, "dormant"},     {"active", false, "active"},      {std::nullopt, false, std::nullopt},
      {"sleepy", false, "sleepy"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rest_state_at_bind(c.prior, c.prior_live), c.recorded)
        << c.prior.value_or("(none)") << (c.prior_live ? " live" : " not live");
}

}  // namespace
}  // namespace kyt::daemon
