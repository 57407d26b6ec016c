// `kyt api` through the real binary: the dispatcher (daemon start attempt,
// adapter contract, arms), perch and worker authorization, and `bind`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "kyt-blackbox/api_test_support.h"
#include "kyt-json/json_reader.h"
#include "kyt-store/perch_record.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ApiWorld;
using kyt::testing::Args;
using kyt::testing::read_file;

store::InfoJson info_of(const ApiWorld& w, const std::string& id) {
  auto info = store::InfoJson::deserialize(read_file(w.perch(id) / "info.json"));
  EXPECT_TRUE(info) << id;
  return info ? *info : store::InfoJson{};
}

// Replaces the perch record of `id` with `json`.
void put_info(const ApiWorld& w, const std::string& id, const std::string& json) {
  fs::create_directories(w.perch(id));
  std::ofstream(w.perch(id) / "info.json", std::ios::trunc) << json;
}

std::string record(const std::string& id, const std::string& pid, const std::string& sid) {
  return R"({"id":")" + id + R"(","started":"1","pid":)" + pid + R"(,"session_id":")" + sid +
         R"(","state":"live_agent"})";
}

TEST(ApiDispatch, ContractRefusalsComeBeforeAnyCommand) {
  ApiWorld w(false);
  const fs::path good =
      w.manifest("tool", "hostable_types = [\"gateway\", \"live_agent\"]\n[profiles.fast]\n");
  const fs::path bad = w.write("bad/manifest.toml", "[adapter\nname = ");
  const fs::path missing = w.scratch / "nowhere" / "manifest.toml";
  struct Case {
    Args args;
    int exit;
    std::string err;  // exact, or a prefix when it ends in "…"
    std::string out;
  };
  const std::vector<Case> cases{
      {{"capability"}, 1, "NO_MANIFEST: capability needs --manifest\n", ""},
      {{"--adapter", "ghost", "capability"}, 1, "NO_MANIFEST: capability needs --manifest\n", ""},
      {{"--manifest", good.string(), "capability"}, 0, "", "gateway\nlive_agent\n"},
      {{"--adapter", "tool:fast", "--manifest", good.string(), "capability"}, 0, "", "gateway\nlive_agent\n"},
      {{"--manifest", missing.string(), "capability"}, 1, "MANIFEST_READ:" + missing.string() + ": …", ""},
      {{"--manifest", missing.string(), "bind-shell", "--link", "x"}, 1, "MANIFEST_READ:" + missing.string() + ": …",
       ""},
      {{"--manifest", bad.string(), "endpoint-info"}, 1, "MANIFEST_INVALID:manifest parse error: …", ""},
      {{"--adapter", "other:fast", "--manifest", good.string(), "capability"}, 1,
       "ADAPTER_MISMATCH: --adapter other:fast but manifest declares tool\n", ""},
      {{"--adapter", "tool:nope", "--manifest", good.string(), "capability"}, 1,
       "PROFILE_UNRESOLVED: --adapter tool:nope: …", ""},
      {{"state", "idle", "ghost", "--token", "x"}, 1, "NO_ENDPOINT:ghost has no perch to authenticate against\n", ""},
      {{"state", "idle", "../up", "--token", "x"}, 1, "NO_ENDPOINT:../up has no perch to authenticate against\n", ""},
      {{"worker-poll", "ghost-w1", "--session-id", "s"}, 1,
       "NO_ENDPOINT:ghost-w1 has no perch to authenticate against\n", ""},
      {{"bind-shell", "--link", ""}, 1, "BIND_SHELL_REFUSED: no instance holds this link token\n", ""},
      {{"poll", "sh-0", "--link", "nope", "--token", "t"}, 1, "AUTH_REFUSED:sh-0: no instance holds this link token\n",
       ""},
  };
  for (const Case& c : cases) {
    auto r = w.api(c.args);
    EXPECT_TRUE(r.exited_with(c.exit)) << r.describe();
    if (c.err.ends_with("…")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing was created for the refused ids.
  EXPECT_FALSE(fs::exists(w.home() / "up"));
  EXPECT_FALSE(fs::exists(w.perch("ghost")));
}

TEST(ApiDispatch, UnstartableDaemonOnlyWarns) {
  ApiWorld w(false);
  auto r = w.env.run({"api", "endpoint-info", "ghost"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  ASSERT_TRUE(r.err.starts_with("DAEMON_START_WARN: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nNO_ENDPOINT:ghost has no perch\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
}

TEST(ApiAuth, TokensSessionsAndTheDeadOwnerRescue) {
  ApiWorld w(false);
  const std::string token = w.bind("a1", "s1");
  ASSERT_EQ(token.size(), 64u);
  const auto bind_pid = info_of(w, "a1").pid;
  const std::string busy = "BUSY:a1\n";
  const std::string refused = "AUTH_REFUSED:a1 (need --token or matching --session-id)\n";

  // The stored token may end in a line feed; the presented one may not.
  std::ofstream(w.perch("a1") / "api.token", std::ios::trunc) << token << "\n";
  struct Case {
    Args auth;
    testing::EnvOverrides env;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"--token", token}, {}, busy},
      {{"--token", token + "\n"}, {}, refused},
      {{"--token", token + " "}, {}, refused},
      {{}, {{"KYT_API_TOKEN", token}}, busy},
      {{"--token", ""}, {{"KYT_API_TOKEN", token}}, refused},
      {{"--session-id", "s1"}, {}, busy},
      {{}, {{"ULK_SESSION_ID", "s1"}}, busy},
      {{"--session-id", ""}, {{"ULK_SESSION_ID", "s1"}}, refused},
      {{}, {}, refused},
      // A correct token wins over a wrong session: no rescue, no line.
      {{"--token", token, "--session-id", "other"}, {}, busy},
  };
  for (const Case& c : cases) {
    Args args{"state", "busy", "a1"};
    args.insert(args.end(), c.auth.begin(), c.auth.end());
    auto r = w.api(args, c.env);
    EXPECT_EQ(r.err, c.err) << r.describe();
    EXPECT_EQ(r.exit_code, c.err == busy ? 0 : 1);
  }
  EXPECT_EQ(info_of(w, "a1").session_id, "s1");

  // Another perch already holds s3: no re-pin to it.
  (void)w.bind("a3", "s3");
  auto r = w.api({"state", "busy", "a1", "--session-id", "s3"});
  EXPECT_EQ(r.err, refused);
  EXPECT_EQ(info_of(w, "a1").session_id, "s1");

  // The recorded owner (the bind process) is gone: re-pinned, pid kept.
  r = w.api({"state", "busy", "a1", "--session-id", "s2"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "SESSION_REPIN:a1: dead owner (pid " + std::to_string(*bind_pid.number()) +
                       ") — re-pinned session s1 -> s2 (dead-owner rescue)\n" + busy);
  EXPECT_EQ(info_of(w, "a1").session_id, "s2");
  EXPECT_EQ(info_of(w, "a1").pid, bind_pid);

  // No pid recorded: "?".
  put_info(w, "a2", record("a2", "\"x\"", "old"));
  r = w.api({"state", "busy", "a2", "--session-id", "new"});
  EXPECT_EQ(r.err, "SESSION_REPIN:a2: dead owner (pid ?) — re-pinned session old -> new (dead-owner rescue)\nBUSY:a2\n");

  // A live owner keeps its session; an empty recorded session admits only
  // the token.
  put_info(w, "a4", record("a4", std::to_string(::getpid()), "mine"));
  r = w.api({"state", "busy", "a4", "--session-id", "theirs"});
  EXPECT_EQ(r.err, "AUTH_REFUSED:a4 (need --token or matching --session-id)\n");
  put_info(w, "a5", record("a5", "0", ""));
  r = w.api({"state", "busy", "a5", "--session-id", "any"});
  EXPECT_EQ(r.err, "AUTH_REFUSED:a5 (need --token or matching --session-id)\n");
  EXPECT_EQ(info_of(w, "a5").session_id, "");
}

TEST(ApiAuth, WorkersAcceptTheirOwnOrTheParentsCurrentSession) {
  ApiWorld w(false);
  const std::string token = w.bind("p1", "s1");
  auto r = w.api({"worker-start", "p1", "--token", token});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, "p1-w1\n");
  r = w.api({"boundary", "clear", "p1", "--to-session-id", "s2", "--token", token});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();

  const std::string refused =
      "AUTH_REFUSED:p1-w1 (need a matching --session-id: the parent's current or the worker's registration sid)\n";
  struct Case {
    Args auth;
    bool accepted;
  };
  for (const Case& c : {Case{{"--session-id", "s2"}, true}, Case{{"--session-id", "s1"}, true},
                        Case{{"--session-id", "s0"}, false}, Case{{"--token", token}, false}, Case{{}, false}}) {
    Args args{"worker-poll", "p1-w1"};
    args.insert(args.end(), c.auth.begin(), c.auth.end());
    r = w.api(args);
    EXPECT_EQ(r.exit_code, c.accepted ? 0 : 1) << r.describe();
    EXPECT_EQ(r.err, c.accepted ? "" : refused);
  }
  r = w.api({"worker-stop", "p1-w1", "--token", token});
  EXPECT_EQ(r.err, refused);
}

TEST(ApiBind, RecordsTokenAndRevives) {
  ApiWorld w(false);
  auto r = w.api({"bind", "b1", "--set-session-id", "s1"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::regex bound("BOUND:b1 token=([0-9a-f]{64})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, bound)) << r.err;
  const std::string token = m[1];
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(w.perch("b1") / "api.token"), token);
  EXPECT_EQ(fs::status(w.perch("b1") / "api.token").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(w.perch("b1") / "ready"), "");
  auto info = info_of(w, "b1");
  EXPECT_EQ(info.state, "live_agent");
  EXPECT_EQ(info.controllable, true);
  EXPECT_EQ(info.parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(info.session_id, "s1");
  const std::string log = read_file(w.perch("b1") / "sessions.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"trigger\":\"boot\""), std::string::npos) << log;

  // The token is kept, also when the file ends in a line feed (written back
  // without it).
  EXPECT_EQ(w.bind("b1", "s1"), token);
  std::ofstream(w.perch("b1") / "api.token", std::ios::trunc) << token << "\n";
  EXPECT_EQ(w.bind("b1", "s1"), token);
  EXPECT_EQ(read_file(w.perch("b1") / "api.token"), token);

  // The type: a revive keeps it unless overridden.
  EXPECT_FALSE(w.bind("b1", "s1", {"--type", "gateway"}).empty());
  EXPECT_EQ(info_of(w, "b1").state, "gateway");
  EXPECT_FALSE(w.bind("b1", "s1").empty());
  EXPECT_EQ(info_of(w, "b1").state, "gateway");

  // A live owner under another session refuses; nothing changes.
  put_info(w, "b2", record("b2", std::to_string(::getpid()), "s1"));
  const std::string before = read_file(w.perch("b2") / "info.json");
  r = w.api({"bind", "b2", "--set-session-id", "s2"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err, "CONFLICT:b2 is live under session s1\n");
  EXPECT_EQ(read_file(w.perch("b2") / "info.json"), before);
  EXPECT_FALSE(fs::exists(w.perch("b2") / "api.token"));
  EXPECT_FALSE(w.bind("b2", "s1").empty());
}

TEST(ApiBind, SessionIdSourcesAndRefusals) {
  ApiWorld w(false);
  struct Case {
    Args args;
    testing::EnvOverrides env;
    int exit;
    std::string err;  // a prefix when it ends in "…"
  };
  const std::string usage = "USAGE: bind needs --set-session-id (or $ULK_SESSION_ID)\n";
  const std::vector<Case> cases{
      {{"bind", "c1"}, {}, 1, usage},
      {{"bind", "c1", "--set-session-id", ""}, {{"ULK_SESSION_ID", "env"}}, 1, usage},
      {{"bind", "c1", "--session-id", ""}, {{"ULK_SESSION_ID", "env"}}, 1, usage},
      {{"bind", "a:b", "--set-session-id", "s"}, {}, 1, "INVALID_ID:a:b: …"},
      {{"bind", "c1"}, {{"ULK_SESSION_ID", "env"}}, 0, "BOUND:c1 token=…"},
      {{"bind", "c2", "--session-id", "flag"}, {{"ULK_SESSION_ID", "env"}}, 0, "BOUND:c2 token=…"},
  };
  for (const Case& c : cases) {
    auto r = w.api(c.args, c.env);
    EXPECT_TRUE(r.exited_with(c.exit)) << r.describe();
    if (c.err.ends_with("…"))
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(info_of(w, "c1").session_id, "env");
  EXPECT_EQ(info_of(w, "c2").session_id, "flag");
  EXPECT_FALSE(fs::exists(w.perch("a:b")));
}

TEST(ApiBind, HomeSubnetAndAdapterRules) {
  ApiWorld w(false);
  fs::create_directories(w.home() / "identity");
  std::ofstream(w.home() / "identity" / "subnet.json")
      << R"({"subnets":[{"name":"a","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"},)"
      << R"({"name":"b","seed_hex":"1111111111111111111111111111111111111111","epoch":0,"created":"1"}]})";
  auto r = w.api({"bind", "h1", "--set-session-id", "s"});
  EXPECT_TRUE(r.exited_with(1)) << r.describe();
  EXPECT_EQ(r.err,
            "HOME_REFUSED: this node holds 2 subnets (a, b) — pass --subnet <name> (home is assigned at creation, no "
            "guessing)\n");
  r = w.api({"bind", "h1", "--set-session-id", "s", "--subnet", "c"});
  EXPECT_EQ(r.err, "HOME_REFUSED: not a member of subnet 'c' — cannot home an endpoint there\n");
  EXPECT_FALSE(fs::exists(w.perch("h1") / "info.json"));
  EXPECT_FALSE(w.bind("h1", "s", {"--subnet", "b"}).empty());
  EXPECT_EQ(info_of(w, "h1").home_subnet, "b");
  // A revived perch keeps its home; --subnet is not consulted.
  EXPECT_FALSE(w.bind("h1", "s", {"--subnet", "zzz"}).empty());
  EXPECT_EQ(info_of(w, "h1").home_subnet, "b");

  // The adapter: a bare name equal to the recorded name keeps its profile.
  put_info(w, "h2", R"({"id":"h2","started":"1","pid":0,"session_id":"s","state":"live_agent","home_subnet":"a",)"
                    R"("adapter":"tool:fast"})");
  struct Step {
    std::string adapter;
    std::string recorded;
  };
  for (const Step& s : {Step{"tool", "tool:fast"}, Step{"other", "other"}, Step{"tool:slow", "tool:slow"},
                        Step{"tool", "tool:slow"}}) {
    r = w.api({"--adapter", s.adapter, "bind", "h2", "--set-session-id", "s"});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_EQ(info_of(w, "h2").adapter, s.recorded) << s.adapter;
  }

  // read_env: the adapter's read variables that are set.
  w.add_adapter(w.manifest("envy", "[env.ENVY_A]\ndirection = \"read\"\n[env.ENVY_B]\ndirection = \"read\"\n"
                                   "[env.ENVY_C]\ndirection = \"inject\"\nvalue = \"v\"\n"));
  r = w.api({"--adapter", "envy", "bind", "h3", "--set-session-id", "s", "--subnet", "a"},
            {{"ENVY_A", "alpha"}, {"ENVY_C", "gamma"}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(info_of(w, "h3").read_env, (std::map<std::string, std::string>{{"ENVY_A", "alpha"}}));
  // Nothing set now: the captured map stays.
  r = w.api({"--adapter", "envy", "bind", "h3", "--set-session-id", "s"});
  EXPECT_EQ(info_of(w, "h3").read_env, (std::map<std::string, std::string>{{"ENVY_A", "alpha"}}));
}

// A shell line that starts a process at once which runs `command` (its
// standard error into "$2/<err>") only once the file "$2/go" exists.
// kReleaseGated makes that file well after the processes started (a
// process's start is known to a clock tick only), so they all exist before
// any of them runs kyt and overlap however the machine schedules them.
std::string gated(const std::string& command, const std::string& err) {
  return "(while [ ! -e \"$2/go\" ]; do sleep 0.01; done; exec " + command + ") 2>\"$2/" + err + "\" &\n";
}
constexpr const char* kReleaseGated = "sleep 0.05\n: >\"$2/go\"\nwait\n";

// Two binds of one endpoint under different sessions started together: one
// is bound and the other refused, whichever gets there first. In every
// other try the process of the second starts first but runs kyt only once
// the first has bound and ended, as a process held up on a busy machine.
// Others start both at once with nothing between. A bind started after
// another ended takes the endpoint over.
TEST(ApiBind, OfTwoBindsAtOnceOneIsRefused) {
  ApiWorld w(false);
  testing::ProcessOptions options;
  options.env = testing::apply_env(testing::clean_env(), w.env.overrides());
  const std::string together = gated("\"$0\" api bind \"$1\" --set-session-id sA", "a") +
                               gated("\"$0\" api bind \"$1\" --set-session-id sB", "b") + kReleaseGated;
  const std::string held =
      "(while [ ! -e \"$2/a-done\" ]; do sleep 0.01; done; exec \"$0\" api bind \"$1\" --set-session-id sB) "
      "2>\"$2/b\" &\nsleep 0.05\n\"$0\" api bind \"$1\" --set-session-id sA 2>\"$2/a\"\n: >\"$2/a-done\"\nwait\n";
  // Started in one breath, with nothing to hold either back: the second
  // may be created in the clock tick of the first one's bind.
  const std::string at_once = "\"$0\" api bind \"$1\" --set-session-id sA 2>\"$2/a\" &\n"
                              "\"$0\" api bind \"$1\" --set-session-id sB 2>\"$2/b\" &\nwait\n";
  for (int i = 0; i < 30; ++i) {
    const std::string& script = i < 12 ? (i % 2 == 0 ? together : held) : at_once;
    const std::string id = "race" + std::to_string(i);
    const fs::path out = w.scratch.path() / id;
    fs::create_directories(out);
    auto r = testing::run_process(
        {"/bin/sh", "-c", script, testing::kyt_binary().string(), id, out.string()}, options);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    const std::string a = testing::without_start_warn(read_file(out / "a"));
    const std::string b = testing::without_start_warn(read_file(out / "b"));
    const bool a_won = a.starts_with("BOUND:");
    const std::string& won = a_won ? a : b;
    const std::string& lost = a_won ? b : a;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(won, m, std::regex("BOUND:" + id + " token=([0-9a-f]{64})\n"))) << a << b;
    EXPECT_EQ(lost, "CONFLICT:" + id + " is live under session " + (a_won ? "sA" : "sB") + "\n") << "try " << i;
    EXPECT_EQ(info_of(w, id).session_id, a_won ? "sA" : "sB");
    EXPECT_EQ(read_file(w.perch(id) / "api.token"), m[1].str());
  }

  const std::string before = info_of(w, "race0").session_id;
  EXPECT_FALSE(w.bind("race0", before == "sA" ? "sB" : "sA").empty());
  EXPECT_NE(info_of(w, "race0").session_id, before);
  // The take is recorded with the owner: the binding process and its start.
  const auto taken = info_of(w, "race0");
  ASSERT_TRUE(taken.taken_by);
  EXPECT_EQ(taken.taken_by->pid, taken.pid.number().value_or(0));
  EXPECT_NE(taken.taken_by->start_ticks, 0u);

  // The token's file times say nothing of who took the perch: a token
  // touched an hour ahead, or copied anew, does not refuse a later bind.
  const fs::path token = w.perch("race0") / "api.token";
  const std::string kept = read_file(token);
  fs::remove(token);
  std::ofstream(token) << kept;
  fs::last_write_time(token, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const std::string now = info_of(w, "race0").session_id;
  EXPECT_FALSE(w.bind("race0", now == "sA" ? "sB" : "sA").empty());
  EXPECT_NE(info_of(w, "race0").session_id, now);
}

// Two calls under different new sessions at once on an endpoint whose owner
// is gone: one re-pins it and the other is refused, whichever gets there
// first. In some tries the process of the second starts first but runs kyt
// only once the first has re-pinned and ended, as a process held up on a
// busy machine; in others the second is a bind. A rescue started after
// another ended takes the endpoint over.
TEST(ApiAuth, OfTwoDeadOwnerRescuesAtOnceOneIsRefused) {
  ApiWorld w(false);
  testing::ProcessOptions options;
  options.env = testing::apply_env(testing::clean_env(), w.env.overrides());
  // $0 kyt, $1 the endpoint, $2 the output folder, $3 and $4 the sessions.
  const std::string rescue_a = "\"$0\" api state busy \"$1\" --session-id \"$3\"";
  const std::vector<std::string> scripts{
      gated(rescue_a, "a") + gated("\"$0\" api state busy \"$1\" --session-id \"$4\"", "b") + kReleaseGated,
      "(while [ ! -e \"$2/a-done\" ]; do sleep 0.01; done; exec \"$0\" api state busy \"$1\" --session-id \"$4\") "
      "2>\"$2/b\" &\nsleep 0.05\n" +
          rescue_a + " 2>\"$2/a\"\n: >\"$2/a-done\"\nwait\n",
      gated(rescue_a, "a") + gated("\"$0\" api bind \"$1\" --set-session-id \"$4\"", "b") + kReleaseGated,
  };
  for (int i = 0; i < 12; ++i) {
    const std::string id = "rescue" + std::to_string(i);
    const bool bind_b = i % 3 == 2;
    // Sessions of their own per try: a session another perch holds is never
    // re-pinned to.
    const std::string old = "s0-" + std::to_string(i), sa = "sA-" + std::to_string(i), sb = "sB-" + std::to_string(i);
    ASSERT_FALSE(w.bind(id, old).empty());
    const auto owner = info_of(w, id).pid;
    const fs::path out = w.scratch.path() / id;
    fs::create_directories(out);
    auto r = testing::run_process(
        {"/bin/sh", "-c", scripts[i % 3], testing::kyt_binary().string(), id, out.string(), sa, sb}, options);
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    const std::string a = testing::without_start_warn(read_file(out / "a"));
    const std::string b = testing::without_start_warn(read_file(out / "b"));
    const std::string refused = "AUTH_REFUSED:" + id + " (need --token or matching --session-id)\n";
    const auto repinned = [&](const std::string& to) {
      return "SESSION_REPIN:" + id + ": dead owner (pid " + std::to_string(*owner.number()) + ") — re-pinned session " +
             old + " -> " + to + " (dead-owner rescue)\nBUSY:" + id + "\n";
    };
    const bool a_won = a.starts_with("SESSION_REPIN:");
    if (a_won) {
      EXPECT_EQ(a, repinned(sa)) << "try " << i;
      EXPECT_EQ(b, bind_b ? "CONFLICT:" + id + " is live under session " + sa + "\n" : refused) << "try " << i;
    } else {
      EXPECT_EQ(a, refused) << "try " << i;
      if (bind_b) {
        EXPECT_TRUE(std::regex_match(b, std::regex("BOUND:" + id + " token=[0-9a-f]{64}\n"))) << "try " << i << b;
      } else {
        EXPECT_EQ(b, repinned(sb)) << "try " << i;
      }
    }
    EXPECT_EQ(info_of(w, id).session_id, a_won ? sa : sb) << "try " << i;
  }

  auto r = w.api({"state", "busy", "rescue0", "--session-id", "later"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(info_of(w, "rescue0").session_id, "later");
}

TEST(ApiBind, LiveAgentWithPsycheInitGoesOnline) {
  ApiWorld w(false);
  const fs::path m = w.manifest("live", "[session.psyche_init]\ncommand = \"true\"\n");
  auto r = w.api({"--manifest", m.string(), "bind", "l1", "--set-session-id", "s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(info_of(w, "l1").status, "online");
  r = w.api({"--manifest", m.string(), "bind", "l2", "--set-session-id", "s", "--type", "gateway"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(info_of(w, "l2").status, std::nullopt);

  // The status cannot be written: the bind stands, the failure is reported.
  // Files are limited to 1024 bytes and the session id sized so the bound
  // record fits while the same record with its status does not.
  (void)w.bind("l3", "x");
  const std::size_t first = fs::file_size(w.perch("l3") / "info.json");
  ASSERT_LT(first, 1000u);
  const std::string sid(1 + 1015 - first, 's');
  testing::ProcessOptions options;
  options.env = testing::apply_env(testing::clean_env(), w.env.overrides());
  r = testing::run_process({"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=1024 \"$@\"", "sh",
                            testing::kyt_binary().string(), "api", "--manifest", m.string(), "bind", "l3",
                            "--set-session-id", sid},
                           options);
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  r.err = testing::without_start_warn(r.err);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^BOUND:l3 token=[0-9a-f]{64}\nLIVE_ONLINE_FAIL:l3: .+\n$")))
      << r.err;
  EXPECT_EQ(info_of(w, "l3").session_id, sid);
  EXPECT_EQ(info_of(w, "l3").status, std::nullopt);
}

}  // namespace
}  // namespace kyt::cli
