// `kyt api seed` and `listen` under a running daemon: the harness-hosted
// start, the relay of live and spooled messages, the orphan exit, and the
// drain of parked messages into a broker-hosted session on `state idle`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <string>

#include "kyt-blackbox/api_test_support.h"
#include "kyt-blackbox/background_kyt_test_support.h"
#include "kyt-ipc/seed_client.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/spool.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::ApiWorld;
using kyt::testing::Args;
using kyt::testing::Harness;
using kyt::testing::read_file;

using kyt::testing::msg_event;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The body of padded message `i` as the listener wrote it in `out`: a long
// message is printed as EVENT-PART lines (`seq="k/n"`, one `id`), the
// first naming its sender; their texts joined. Empty when a part is missing.
std::string reassembled(const std::string& out, int i) {
  const std::string opening = " from=\"bob\">m" + std::to_string(i) + "-";
  const auto at = out.find(opening);
  if (at == std::string::npos) return "";
  const auto line_start = out.rfind('\n', at) + 1;  // npos + 1 is 0
  std::smatch head;
  const std::string first_line = out.substr(line_start, out.find('\n', at) - line_start);
  if (!std::regex_search(first_line, head, std::regex("^<EVENT-PART seq=\"1/([0-9]+)\" id=\"([0-9a-f]+)\""))) return "";
  const int parts = std::stoi(head[1]);
  const std::string id = head[2];
  std::string body;
  for (int k = 1; k <= parts; ++k) {
    const std::string tag = "<EVENT-PART seq=\"" + std::to_string(k) + "/" + std::to_string(parts) + "\" id=\"" + id + "\"";
    const auto start = out.find(tag);
    const auto gt = start == std::string::npos ? start : out.find('>', start);
    const auto end = gt == std::string::npos ? gt : out.find("</EVENT-PART>\n", gt);
    if (end == std::string::npos) return "";
    body += out.substr(gt + 1, end - gt - 1);
  }
  return body;
}

class ApiListen : public ::testing::Test {
 protected:
  ApiWorld w{true};
  const std::string me = std::to_string(::getpid());

  void enqueue(const std::string& id, const std::string& body) {
    auto scope = w.env.enter();
    ASSERT_TRUE(store::Spool::enqueue_default(w.perch(id), "bob", body));
  }
  std::vector<store::SpoolAuditRow> audit(const std::string& id) {
    auto scope = w.env.enter();
    auto rows = store::Spool::audit_rows(w.perch(id));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::SpoolAuditRow>{};
  }
  // This node holds the subnet "lab", which notifications are posted to.
  void join_lab() {
    fs::create_directories(w.home() / "identity");
    std::ofstream(w.home() / "identity" / "subnet.json")
        << R"({"subnets":[{"name":"lab","seed_hex":"0000000000000000000000000000000000000000","epoch":0,"created":"1"}]})";
  }
  // Posts a notification to "lab"; its id.
  std::string post(const std::string& body) {
    auto scope = w.env.enter();
    auto store = store::NotifStore::open();
    auto epoch = store::EpochCounter::open();
    EXPECT_TRUE(store);
    if (!store) return std::string();
    auto row = store->post("node", epoch, "lab", "agent", "scout@node", body);
    EXPECT_TRUE(row);
    return row ? row->notif_id : std::string();
  }
  std::uint32_t recorded_pid(const std::string& id) {
    auto info = store::InfoJson::deserialize(read_file(w.perch(id) / "info.json"));
    EXPECT_TRUE(info && info->pid.number());
    return info && info->pid.number() ? *info->pid.number() : 0;
  }
};

TEST_F(ApiListen, SeedThenListenRelaysEachMessageOnceAndEndsWithItsHarness) {
  auto r = w.api({"seed", "--pid", "1", "--session-id", ""});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "USAGE: seed requires a non-empty --session-id\n");

  Harness harness(w.env, "\"$KYT\" api seed --pid $$ --session-id s1 && \"$KYT\" api --adapter '' listen lx");
  ASSERT_TRUE(harness.wait_err("READY:lx\n")) << harness.err();
  const std::string hpid = std::to_string(harness.pid());
  EXPECT_TRUE(std::regex_match(harness.err(), std::regex("SEEDED:" + hpid + "\nBOUND:lx token=[0-9a-f]{64}\nREADY:lx\n")))
      << harness.err();
  const std::uint32_t listener = recorded_pid("lx");
  auto info = store::InfoJson::deserialize(read_file(w.perch("lx") / "info.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session_id, "s1");
  EXPECT_EQ(info->parent_pid, static_cast<std::uint32_t>(harness.pid()));
  EXPECT_EQ(info->controllable, false);

  // A live frame, then a spooled row: each printed once.
  r = w.kyt({"send", "lx", "--from", "bob"}, {}, "live one");
  EXPECT_EQ(r.err, "SENT:lx\n") << r.describe();
  enqueue("lx", "from the spool");
  ASSERT_TRUE(harness.wait_out(msg_event("bob", "from the spool"))) << harness.out();
  // A later row: once it is printed, the listener has looked at the spool
  // again after the first two, and would have shown either a second time.
  enqueue("lx", "closing");
  ASSERT_TRUE(harness.wait_out(msg_event("bob", "closing"))) << harness.out();
  EXPECT_EQ(harness.out(), msg_event("bob", "live one") + msg_event("bob", "from the spool") + msg_event("bob", "closing"));
  // Each row is marked taken just after it is printed.
  EXPECT_TRUE(testing::poll_until([&] {
    const auto rows = audit("lx");
    return std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.delivered; });
  }));
  for (const auto& row : audit("lx")) {
    EXPECT_TRUE(row.delivered);
    EXPECT_EQ(row.taken_leg, "relay-backlog");
    EXPECT_EQ(row.taken_pid, listener);
  }

  // A second harness with another session cannot take the endpoint.
  Harness second(w.env, "\"$KYT\" api seed --pid $$ --session-id s2 && \"$KYT\" api --adapter '' listen lx; "
                        "echo \"rc=$?\" >&2");
  ASSERT_TRUE(second.wait_err("rc=")) << second.err();
  EXPECT_TRUE(std::regex_match(second.err(), std::regex("SEEDED:[0-9]+\nCONFLICT:lx is live under session s1\nrc=1\n")))
      << second.err();

  // The harness goes: the listener follows with exit code 3.
  harness.kill();
  EXPECT_EQ(harness.wait_orphan(static_cast<pid_t>(listener)), 3);
  EXPECT_TRUE(harness.err().ends_with(
      "LISTEN_ORPHAN_EXIT:lx: parent pid " + hpid +
      " is gone — exiting the orphaned listener so the perch flips OFFLINE (its recorded pid dies) and dead-owner "
      "rebind unblocks [REQ-HAZARD-LISTEN-ORPHAN]\n"))
      << harness.err();
  // Its owner dead, the endpoint takes a new session.
  Harness third(w.env, "\"$KYT\" api seed --pid $$ --session-id s3 && \"$KYT\" api --adapter '' listen lx");
  EXPECT_TRUE(third.wait_err("READY:lx\n")) << third.err();
}

// A listen the shell runs in its own place, as hooks run commands: the seed
// filed under `$$` names the listener itself, and it takes it.
TEST_F(ApiListen, AListenTheShellRunsInItsPlaceTakesTheSeedOfItsOwnPid) {
  const struct {
    std::string id, script;
  } cases[] = {
      {"ex1", "\"$KYT\" api seed --pid $$ --session-id s-ex1 && exec \"$KYT\" api --adapter '' listen ex1"},
      {"ex2", "exec bash -c '\"$KYT\" api seed --pid $$ --session-id s-ex2; \"$KYT\" api --adapter \"\" listen ex2'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Harness harness(w.env, c.script);
    ASSERT_TRUE(harness.wait_err("READY:" + c.id + "\n")) << harness.err();
    auto r = w.kyt({"send", c.id, "--from", "bob"}, {}, "to " + c.id);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    EXPECT_TRUE(harness.wait_out(msg_event("bob", "to " + c.id))) << harness.out();
    auto info = store::InfoJson::deserialize(read_file(w.perch(c.id) / "info.json"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id, "s-" + c.id);
  }
}

// A manifest names the contract only: its adapter name is the endpoint's
// adapter when that adapter is registered here, and none otherwise.
TEST_F(ApiListen, AManifestsAdapterIsTheEndpointsOnlyWhenRegistered) {
  const fs::path dir = w.home().parent_path() / "own";
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"own\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                                          "min_kyt_core_version = \"0.1\"\n";
  for (const bool registered : {false, true}) {
    const std::string id = registered ? "m2" : "m1";
    SCOPED_TRACE(id);
    if (registered) {
      ASSERT_TRUE(w.kyt({"adapter", "add", dir.string()}).exited_with(0));
    }
    auto r = w.api({"seed", "--pid", me, "--session-id", "s-" + id});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    r = w.api({"--manifest", (dir / "manifest.toml").string(), "listen", id, "--parent-pid", me, "--once"});
    ASSERT_TRUE(r.exited_with(0)) << r.describe();
    auto info = store::InfoJson::deserialize(read_file(w.perch(id) / "info.json"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->adapter.value_or(""), registered ? "own" : "");
  }
}

TEST_F(ApiListen, SeedChecksAndOnce) {
  const std::string dead = std::to_string(testing::dead_pid());
  struct Case {
    Args args;
    std::string err;  // a prefix when it ends in "…"
  };
  auto r = w.api({"seed", "--pid", dead, "--session-id", "s"});
  ASSERT_EQ(r.err, "SEEDED:" + dead + "\n") << r.describe();
  const std::vector<Case> cases{
      {{"--adapter", "", "listen", "l1", "--parent-pid", dead}, "STALE_SEED:" + dead + " (anchor process is dead)\n"},
      {{"--adapter", "", "listen", "l1", "--parent-pid", dead}, "NO_SEED:" + dead + " (no seed for this parent pid)\n"},
      {{"--adapter", "", "listen", "l1", "--parent-pid", me}, "NO_SEED:" + me + " (no seed for this parent pid)\n"},
      {{"--adapter", "", "listen", "l:1"}, "INVALID_ID:l:1: …"},
      {{"listen", "l1"}, "ADAPTER_UNRESOLVED:l1: …"},
  };
  for (const Case& c : cases) {
    Args args{"api"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = w.kyt(args);
    EXPECT_TRUE(r.exited_with(1)) << r.describe();
    if (c.err.ends_with("…"))
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(w.perch("l1")));

  // A seed without a session id, as another writer may leave one.
  {
    proto::Seed seed;
    seed.parent_pid = static_cast<std::uint32_t>(::getpid());
    seed.created = "1";
    ASSERT_TRUE(daemon::seed_put({w.env.runtime_dir() / "kyt", proto::socket_names_for(w.home()).seed}, seed));
  }
  r = w.api({"--adapter", "", "listen", "l1", "--parent-pid", me});
  EXPECT_TRUE(r.exited_with(1));
  EXPECT_EQ(r.err, "EMPTY_SESSION: seed carried no session id\n");
  r = w.api({"seed", "--pid", me, "--session-id", "x"});
  ASSERT_TRUE(r.exited_with(0));
  // --once: the backlog and one receive cycle, long bodies in parts.
  (void)w.bind("lo", "s0");
  const std::string long_body(900, 'y');
  enqueue("lo", "first");
  enqueue("lo", long_body);
  r = w.api({"--adapter", "", "listen", "lo", "--parent-pid", me, "--once"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(std::regex_match(r.err, std::regex("BOUND:lo token=[0-9a-f]{64}\nREADY:lo\n"))) << r.err;
  EXPECT_TRUE(r.out.starts_with(msg_event("bob", "first") + "<EVENT-PART seq=\"1/")) << r.out;
  EXPECT_EQ(occurrences(r.out, "<EVENT-PART "), 3u) << r.out;
  for (const auto& row : audit("lo")) {
    EXPECT_TRUE(row.delivered);
    EXPECT_EQ(row.taken_leg, "relay-backlog");
  }
  {
    auto scope = w.env.enter();
    EXPECT_FALSE(store::AgentRegistry::row_of("lo", w.home() / "ulkery"));
  }
  EXPECT_EQ(occurrences(read_file(w.perch("lo") / "digest.log"), "\"context_kind\":\"ulk_message\""), 2u);
  EXPECT_TRUE(fs::exists(w.perch("lo") / "ready"));
}

// Coming online shows the notifications missed: bind only delivers them,
// listen with a manifest also starts the adapter's notif role for each.
TEST_F(ApiListen, MissedNotificationsResurface) {
  join_lab();
  (void)post("first");
  auto r = w.api({"bind", "nb", "--set-session-id", "s"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_NE(r.err.find("\nNOTIFS_RESURFACED:nb:1\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("NOTIF_COMMAND"), std::string::npos) << r.err;
  // Seen: not again.
  r = w.api({"bind", "nb", "--set-session-id", "s"});
  EXPECT_EQ(r.err.find("NOTIFS_RESURFACED"), std::string::npos) << r.err;

  const std::string second = post("second");
  const fs::path m = w.manifest("notes", "[session.notif]\ncommand = \"true {notif_id}\"\n");
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "s"}).exited_with(0));
  r = w.api({"--adapter", "notes", "--manifest", m.string(), "listen", "nb", "--parent-pid", me, "--once"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(std::regex_search(r.err, std::regex("READY:nb\nNOTIFS_RESURFACED:nb:1\nNOTIF_COMMAND:" + second +
                                                  " pid=[0-9]+\n$")))
      << r.err;
  EXPECT_NE(r.out.find("second"), std::string::npos) << r.out;
}

// The seed records the harness's folder as it is: on Linux a backslash is
// an ordinary character of a file name, not a separator.
TEST_F(ApiListen, TheSeedKeepsTheHarnessFolderAsItIs) {
  const fs::path folder = w.write("a\\b/keep", "").parent_path();
  Harness harness(w.env,
                  "cd \"$DIR\" && \"$KYT\" api seed --pid $$ --session-id s1 && \"$KYT\" api --adapter '' listen lc",
                  {{"DIR", folder.string()}});
  ASSERT_TRUE(harness.wait_err("READY:lc\n")) << harness.err();
  auto info = store::InfoJson::deserialize(read_file(w.perch("lc") / "info.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cwd, folder.string());
}

// A notif role that cannot start and a resurfacing that cannot deliver are
// each reported, and the session still comes online.
TEST_F(ApiListen, NotificationFailuresAreReported) {
  join_lab();
  ASSERT_TRUE(w.api({"bind", "nf", "--set-session-id", "s"}).exited_with(0));

  const std::string id = post("first");
  const fs::path m = w.manifest("notes", "[session.notif]\ncommand = \"/nonexistent/notif-role {notif_id}\"\n");
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "s"}).exited_with(0));
  auto r = w.api({"--adapter", "notes", "--manifest", m.string(), "listen", "nf", "--parent-pid", me, "--once"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_TRUE(std::regex_search(r.err, std::regex("NOTIFS_RESURFACED:nf:1\nNOTIF_COMMAND_FAIL:" + id + ": .+\n$")))
      << r.err;

  // A spool that cannot be opened: the notification is not delivered, and
  // stays unseen for the next time.
  (void)post("second");
  fs::remove(w.perch("nf") / "spool.db");
  fs::create_directory(w.perch("nf") / "spool.db");
  r = w.api({"bind", "nf", "--set-session-id", "s"});
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nNOTIF_RESURFACE_SKIP:nf: deliver: .+\n"))) << r.describe();
  EXPECT_EQ(r.err.find("NOTIFS_RESURFACED"), std::string::npos) << r.err;
}

// A listener killed while its output is blocked loses nothing.
TEST_F(ApiListen, KilledListenLosesNoMessage) {
  const std::string token = w.bind("lk", "s0");
  const int count = 30;
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "s1"}).exited_with(0));
  const std::string written = testing::kill_blocked_reader(
      w.env, w.perch("lk"), count, {"api", "--adapter", "", "listen", "lk", "--parent-pid", me, "--once"});
  auto r = w.api({"poll", "lk", "--token", token});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  // Row i+1 holds message i. A row is marked taken by the listener only
  // once all its parts were written; the one it was writing when killed is
  // taken by the poll.
  std::size_t relayed = 0, polled = 0;
  const auto rows = audit("lk");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(count));
  for (const auto& row : rows) {
    EXPECT_TRUE(row.delivered) << row.id;
    const std::string whole = msg_event("bob", testing::body_of_padded(static_cast<int>(row.id) - 1));
    if (row.taken_leg == "hook-poll") {
      ++polled;
      EXPECT_NE(r.out.find(whole), std::string::npos) << row.id;
    } else {
      ++relayed;
      EXPECT_EQ(row.taken_leg, "relay-backlog") << row.id;
      EXPECT_TRUE(reassembled(written, static_cast<int>(row.id) - 1) ==
                  testing::body_of_padded(static_cast<int>(row.id) - 1))
          << row.id << " marked taken by the listener, not written whole";
    }
  }
  EXPECT_GT(relayed, 0u);
  EXPECT_GT(polled, 0u);
  EXPECT_LT(written.size(), static_cast<std::size_t>(count) * 6000);
}

// The listener prints a live frame into a pipe nobody reads, so the sender
// gives up waiting for the ack and stores the message. Once the reader
// drains the pipe, the listener settles the stored copy against the one it
// printed: the row is delivered, and the message is shown once.
TEST_F(ApiListen, AFrameItsSenderGaveUpOnIsSettledAgainstTheStoredCopy) {
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "s1"}).exited_with(0));
  testing::TempDir dir;
  cli::test::BackgroundKyt listen(w.env, {"api", "--adapter", "", "listen", "la", "--parent-pid", me}, dir.path(),
                                  /*out_pipe=*/true);
  ASSERT_TRUE(listen.wait_err("READY:la\n")) << listen.err();
  const std::uint32_t listener = recorded_pid("la");
  // Larger than the pipe: the listener blocks mid-print.
  const std::string big(200 * 1024, 'z');
  auto r = w.kyt({"send", "la", "--from", "bob"}, {}, big);
  EXPECT_EQ(r.err, "QUEUED:la\n") << r.describe();
  auto rows = audit("la");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].delivered);

  std::string out;
  EXPECT_TRUE(testing::poll_until([&] {
    out += listen.read_pipe(std::chrono::milliseconds(0));
    rows = audit("la");
    return rows.size() == 1 && rows[0].delivered;
  })) << out.size() << " bytes read";
  // Marked only after printing: whatever it printed is in the pipe now.
  out += listen.read_pipe(std::chrono::milliseconds(0));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].taken_leg.value_or(""), "relay-backlog");
  EXPECT_EQ(rows[0].taken_pid.value_or(0), listener);
  // Every part once: as many parts as the first one announces.
  const std::string first = "<EVENT-PART seq=\"1/";
  const auto at = out.find(first);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
  EXPECT_EQ(occurrences(out, first), 1u);
  EXPECT_EQ(occurrences(out, "<EVENT-PART "), std::stoul(out.substr(at + first.size(), 8)));
}

// Polls every 10 ms until standard output of `listen` is `want`, for up to
// `bound`.
bool prints_within(const cli::test::BackgroundKyt& listen, const std::string& want, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  do {
    if (listen.out() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return listen.out() == want;
}

// A listener prints what was queued before it came, oldest first, within a
// second of READY and ahead of any live message: also what a listener that
// was killed had claimed and not printed.
TEST_F(ApiListen, AListenerPrintsTheQueuedBacklogFirst) {
  (void)w.bind("lb", "sB");
  std::string want;
  for (const std::string body : {"qB1", "qB2", "qB3"}) {
    auto r = w.kyt({"send", "lb", "--from", "x"}, {}, body);
    EXPECT_EQ(r.err, "QUEUED:lb\n") << r.describe();
    want += msg_event("x", body);
  }
  const Args listen_args{"api", "--adapter", "", "listen", "lb", "--parent-pid", me};
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "sB"}).exited_with(0));
  testing::TempDir first_dir;
  cli::test::BackgroundKyt first(w.env, listen_args, first_dir.path());
  ASSERT_TRUE(first.wait_err("READY:lb\n")) << first.err();
  EXPECT_TRUE(prints_within(first, want, std::chrono::seconds(1))) << first.out();
  auto r = w.kyt({"send", "lb", "--from", "x"}, {}, "live");
  EXPECT_EQ(r.err, "SENT:lb\n") << r.describe();
  EXPECT_TRUE(prints_within(first, want + msg_event("x", "live"), std::chrono::seconds(5))) << first.out();
  first.kill();

  // A reader killed with rows claimed and unprinted; rows it marked taken
  // it had printed whole.
  const int count = 30;
  const auto before = static_cast<std::int64_t>(audit("lb").size());
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "sB"}).exited_with(0));
  (void)testing::kill_blocked_reader(w.env, w.perch("lb"), count, listen_args);
  std::vector<int> left;  // the messages still to print, in spool order
  for (const auto& row : audit("lb"))
    if (!row.delivered) left.push_back(static_cast<int>(row.id - before) - 1);
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "sB"}).exited_with(0));
  testing::TempDir next_dir;
  cli::test::BackgroundKyt next(w.env, listen_args, next_dir.path());
  ASSERT_TRUE(next.wait_err("READY:lb\n")) << next.err();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto all_taken = [&] {
    const auto rows = audit("lb");
    return std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.delivered; });
  };
  while (!all_taken() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(all_taken()) << left.size() << " left to print";
  const std::string out = next.out();
  std::size_t at = 0;
  for (int i : left) {
    EXPECT_EQ(reassembled(out, i), testing::body_of_padded(i)) << i;
    const auto here = out.find(" from=\"bob\">m" + std::to_string(i) + "-");
    EXPECT_TRUE(here != std::string::npos && here >= at) << i << " not printed in spool order";
    at = here == std::string::npos ? at : here;
  }
  EXPECT_EQ(occurrences(out, "seq=\"1/"), left.size()) << "printed a message twice";
}

// `kyt endpoint stop` takes a running listen off the air: it ends without
// taking what is sent after the stop, which reads QUEUED and is printed by
// the next listen.
TEST_F(ApiListen, AStoppedListenEndsAndWhatComesStaysQueued) {
  (void)w.bind("ls", "sS");
  const Args listen_args{"api", "--adapter", "", "listen", "ls", "--parent-pid", me};
  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "sS"}).exited_with(0));
  testing::TempDir first_dir;
  cli::test::BackgroundKyt first(w.env, listen_args, first_dir.path());
  ASSERT_TRUE(first.wait_err("READY:ls\n")) << first.err();
  auto r = w.kyt({"endpoint", "stop", "ls"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  r = w.kyt({"send", "ls", "--from", "x"}, {}, "after the stop");
  EXPECT_EQ(r.err, "QUEUED:ls\n") << r.describe();
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_NE(first.err().find("LISTEN_STOPPED:ls "), std::string::npos) << first.err();
  EXPECT_EQ(first.out(), "") << "the stopped listen took what the line said was queued";

  ASSERT_TRUE(w.api({"seed", "--pid", me, "--session-id", "sS"}).exited_with(0));
  r = w.api({"--adapter", "", "listen", "ls", "--parent-pid", me, "--once"});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.out, msg_event("x", "after the stop"));
}

TEST_F(ApiListen, IdleStateDrainsParkedMessagesIntoAHostedSession) {
  // The hosted program writes what it is typed into received-<id>.txt; the
  // translation binary types each message and Enter.
  w.write("echoer/host.sh", "#!/bin/sh\nexec cat > \"$KYT_HOME/received-$1.txt\"\n", true);
  w.write("echoer/typer.sh",
          "#!/bin/sh\n"
          "while IFS= read -r line; do\n"
          "  case \"$line\" in\n"
          "    '{\"type\":\"event\"'*)\n"
          "      printf '%s\\n' \"$line\" | sed 's/^{\"type\":\"event\",\"envelope\":\\(.*\\)\\\\n\"}$/{\"text\":\\1\"}/'\n"
          "      printf '%s\\n' '{\"key\":\"enter\"}' '{\"commit\":true}' ;;\n"
          "  esac\n"
          "done\n",
          true);
  w.add_adapter(w.manifest("echoer",
                           "[session.self]\ncommand = \"host.sh {id}\"\n[session.psyche_init]\ncommand = \"true\"\n"
                           "[message-idle-translation-binary]\ncommand = \"typer.sh\"\n"));
  auto r = w.kyt({"endpoint", "run", "--adapter", "echoer", "--id", "ep1", "--start"}, {{"KYT_INJECT_SETTLE_MS", "0"}});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  r = w.api({"--adapter", "echoer", "bind", "ep1", "--set-session-id", "s1"});
  ASSERT_TRUE(r.exited_with(0)) << r.describe();
  const std::string token = r.err.substr(r.err.find("token=") + 6, 64);

  // Busy: the message is parked in the spool.
  r = w.kyt({"send", "ep1", "--from", "t"}, {}, "parked");
  EXPECT_EQ(r.err, "QUEUED:ep1\n") << r.describe();
  r = w.api({"state", "idle", "ep1", "--token", token}, {{"KYT_INJECT_SETTLE_MS", "0"}});
  EXPECT_TRUE(r.exited_with(0)) << r.describe();
  EXPECT_EQ(r.err, "IDLE:ep1 (gate-armed)\nIDLE_PARKED_DRAIN:ep1: injected 1 parked message(s) via translation binary\n");
  const std::string want = "<EVENT type=\"msg\" from=\"t\">parked</EVENT>\n";
  EXPECT_TRUE(testing::poll_until([&] { return read_file(w.home() / "received-ep1.txt") == want; }))
      << read_file(w.home() / "received-ep1.txt");
  for (const auto& row : audit("ep1")) EXPECT_EQ(row.taken_leg, "idle-inject");
}

}  // namespace
}  // namespace kyt::cli
