// Three paired machines while processes die and a link goes away: agents on
// B and C stream messages to an agent on A while brains and brokers are
// killed -9 at random moments and C is cut off for 30 s; a role set on A
// reaches B across brain kills; afterwards every daemon serves, every
// database passes its integrity check and the commands that read them work.
// The moments come from a seed printed at the start (KYT_E2E_SEED replays
// one); KYT_E2E_FAULT_ROUNDS runs more rounds of kills.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "e2e/faults_e2e_test_support.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"

namespace kyt::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string msg_event(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

struct FaultCluster {
  Cluster c{{.ipv4_prefix = "10.91.7"}};
  std::unique_ptr<NodeProcess> alice;
  std::string failure;

  FaultCluster() {
    if (!c.started()) {
      failure = c.start_error();
      return;
    }
    if (failure = pair_all(c); !failure.empty()) return;
    alice = c[0].background({"ready", "alice"}, "alice");
    if (!alice->wait_err("READY:alice\n")) failure += "alice never came up: " + alice->err();
    for (std::size_t i : {1u, 2u})
      if (!wait_listed(c[i], "alice", c[0].name())) failure += c[i].name() + " never listed alice\n";
  }
};

class FaultsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new FaultCluster; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override { ASSERT_EQ(shared->failure, "") << shared->c.logs(); }

  // Every brain present again (a killed one is respawned by its broker).
  static bool brains_back() {
    return testing::eventually(
        [] {
          for (std::size_t i = 0; i < shared->c.size(); ++i)
            if (shared->c[i].brain_pid() == 0) return false;
          return true;
        },
        90s);
  }

  static FaultCluster* shared;
  Cluster& c = shared->c;
  NodeProcess& alice = *shared->alice;
};
FaultCluster* FaultsE2e::shared = nullptr;

// One message of the stream: who sent it, its body, and what `send` said.
struct Sent {
  std::string from, body;
  ProcessResult result;
  bool during_partition = false;
  std::chrono::steady_clock::time_point began, ended;
  bool reported() const {
    const auto lines = testing::lines_of(result.err);
    return result.exited_with(0) && !lines.empty() &&
           (lines.back().starts_with("SENT") || lines.back().starts_with("QUEUED"));
  }
};

enum class Fault { Brain, Broker };
struct Kill {
  std::size_t node;
  Fault what;
};

TEST_F(FaultsE2e, MessagesSurviveRandomKillsAndAPartitionExactlyOnce) {
  const std::uint64_t seed = fault_seed("messaging");
  std::mt19937_64 rng(seed);
  // A's broker is not among them: nothing on A would start it again while
  // only remote sends arrive (attaching covers a broker killed under a
  // hosted program). Each round kills every one of these once, in an order
  // and at moments (a number of sends completed) drawn from the seed.
  const std::vector<Kill> kinds = {{0, Fault::Brain}, {1, Fault::Broker}, {2, Fault::Brain},
                                   {1, Fault::Brain}, {2, Fault::Broker}, {0, Fault::Brain}};
  std::vector<Kill> kills;
  for (int round = 0; round < fault_rounds(); ++round) {
    auto order = kinds;
    std::shuffle(order.begin(), order.end(), rng);
    kills.insert(kills.end(), order.begin(), order.end());
  }
  std::uniform_int_distribution<int> gap(1, 6);

  // dora lives on C and is not listening: what C sends her while cut off is
  // queued there and printed once she listens after the heal.
  ASSERT_TRUE(c[2].kyt({"ready", "dora", "--once"}).exited_with(0));

  std::mutex lock;
  std::vector<Sent> sent;
  std::atomic<bool> stop{false}, cut{false};
  std::atomic<int> done{0}, c_after_heal{0};
  const auto stream = [&](std::size_t node, std::string from) {
    for (int i = 0; !stop; ++i) {
      Sent s{from, from + " " + std::to_string(i) + ".", {}, cut.load(), std::chrono::steady_clock::now(), {}};
      s.result = c[node].kyt({"send", "alice@alpha", "--from", from}, s.body, 60s);
      s.ended = std::chrono::steady_clock::now();
      s.during_partition = s.during_partition || cut.load();
      if (node == 2 && !s.during_partition && s.reported()) ++c_after_heal;
      std::lock_guard g(lock);
      sent.push_back(std::move(s));
      ++done;
    }
  };
  std::vector<std::jthread> senders;
  senders.emplace_back(stream, 1, "bob");
  senders.emplace_back(stream, 1, "bert");
  senders.emplace_back(stream, 2, "carol");

  // The partition runs beside the kills: C goes off the link for 30 s.
  std::vector<std::string> queued_for_dora;
  std::optional<std::chrono::steady_clock::time_point> cut_at, heal_at;
  std::jthread partition([&] {
    if (!testing::eventually([&] { return done.load() >= 4; }, 120s)) return;
    if (!c.namespaced()) return;
    c_after_heal = 0;
    ASSERT_TRUE(c.isolate(2));
    cut_at = std::chrono::steady_clock::now();
    cut = true;
    const auto until = *cut_at + 30s;
    for (int i = 0; i < 3; ++i) {
      const std::string body = "while apart " + std::to_string(i) + ".";
      auto r = c[2].kyt({"send", "dora", "--from", "carol"}, body);
      EXPECT_TRUE(r.exited_with(0)) << r.describe();
      EXPECT_EQ(r.err, "QUEUED:dora\n") << r.describe();
      queued_for_dora.push_back(body);
    }
    std::this_thread::sleep_until(until);  // the outage itself is 30 s long
    heal_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.rejoin(2));
    c_after_heal = 0;
    cut = false;
  });

  std::vector<std::string> done_kills;
  for (const Kill& k : kills) {
    const int at = done.load() + gap(rng);
    testing::eventually([&] { return done.load() >= at; }, 120s);
    Node& node = c[k.node];
    const bool killed = k.what == Fault::Brain ? node.kill_brain() : node.kill_broker();
    done_kills.push_back(node.name() + (k.what == Fault::Brain ? " brain" : " broker") + (killed ? "" : " (none)"));
  }
  partition.join();
  // The stream goes on until C's sends work again after the heal.
  EXPECT_TRUE(testing::eventually([&] { return c_after_heal.load() >= 3; }, 120s)) << c.logs();
  stop = true;
  senders.clear();
  std::string kill_log;
  for (const auto& k : done_kills) kill_log += k + "; ";
  // How the sends ended, by the code of their outcome line.
  std::map<std::string, int> outcomes;
  for (const Sent& s : sent) {
    const auto lines = testing::lines_of(s.result.err);
    const std::string last = lines.empty() ? "<none>" : lines.back();
    ++outcomes[last.substr(0, last.find_first_of(":("))];
  }
  std::cerr << "E2E: killed " << kill_log << sent.size() << " sends:";
  for (const auto& [code, n] : outcomes) std::cerr << " " << code << " " << n;
  std::cerr << "\n";

  // Every message reported SENT or QUEUED is printed exactly once; one whose
  // send failed (the road was down at that moment) at most once.
  std::size_t reported = 0;
  for (const Sent& s : sent) {
    if (!s.reported()) continue;
    ++reported;
    EXPECT_TRUE(alice.wait_out(msg_event(s.from, s.body), 60s)) << s.result.describe() << kill_log << c.logs();
  }
  const std::string out = alice.out();
  for (const Sent& s : sent) {
    const std::size_t n = occurrences(out, msg_event(s.from, s.body));
    if (s.reported()) {
      EXPECT_EQ(n, 1u) << s.body << "\n" << s.result.describe();
    } else {
      EXPECT_LE(n, 1u) << s.body << "\n" << s.result.describe();
      // A failed send says why in one line and exits 1; it never hangs.
      EXPECT_TRUE(s.result.exited_with(1)) << s.result.describe();
    }
  }
  EXPECT_GT(reported, sent.size() / 2) << kill_log;
  // Nothing C sends gets through while it is cut off. A send waits up to
  // 30 s for its reply, as long as the cut itself, so one begun during the
  // cut may still end SENT once the link is back; one begun and ended
  // within the cut fails. (One begun before the cut may have been answered
  // before the link went.)
  if (cut_at && heal_at) {
    std::size_t tried_apart = 0, failed_apart = 0;
    for (const Sent& s : sent) {
      if (s.from != "carol" || s.ended < *cut_at || s.began > *heal_at) continue;
      ++tried_apart;
      if (!s.reported()) ++failed_apart;
      if (s.began >= *cut_at && s.reported()) {
        EXPECT_GT(s.ended, *heal_at) << "C cut off sent " << s.body << "\n" << s.result.describe();
      }
    }
    EXPECT_GT(tried_apart, 0u) << "carol kept sending while C was cut off";
    std::cerr << "E2E: carol's sends over the cut: " << tried_apart << ", failed " << failed_apart << "\n";
  }
  EXPECT_LE(occurrences(out, "<EVENT"), sent.size() + 1) << "nothing else arrived";

  // After the heal C sees the others online again and they see C.
  for (std::size_t i = 0; i < c.size(); ++i) {
    std::string seen;
    EXPECT_TRUE(testing::eventually(
        [&] {
          seen = c[i].kyt({"subnet", "status", "--nodes"}).out;
          for (std::size_t j = 0; j < c.size(); ++j)
            if (j != i && !shows_online(seen, c[j].name())) return false;
          return true;
        },
        60s))
        << c[i].name() << ":\n" << seen;
  }
  // What C queued for dora while apart is printed once when she listens.
  auto dora = c[2].background({"ready", "dora"}, "dora");
  for (const auto& body : queued_for_dora) {
    EXPECT_TRUE(dora->wait_out(msg_event("carol", body))) << dora->out() << dora->err();
  }
  for (const auto& body : queued_for_dora) EXPECT_EQ(occurrences(dora->out(), body), 1u) << dora->out();

  // Daemons back to serving: status answers, and fresh sends go through.
  ASSERT_TRUE(brains_back()) << c.logs();
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto status = c[i].kyt({"daemon", "status"});
    EXPECT_TRUE(status.exited_with(0)) << c[i].name() << ": " << status.describe();
  }
  const std::string a_id = c[0].node_id();
  for (std::size_t i : {1u, 2u}) {
    const std::string body = "after the faults from " + c[i].name() + ".";
    auto r = c[i].kyt({"send", "alice@alpha", "--from", "zed"}, body);
    EXPECT_EQ(r.err, "SENT(WAN):alice@" + a_id + "\n") << r.describe();
    EXPECT_TRUE(alice.wait_out(msg_event("zed", body))) << alice.out();
  }
}

// A role set on A reaches B while the brains that carry it are killed on
// both ends: it arrives whole, once, and leaves no partial file behind.
TEST_F(FaultsE2e, ARoleSyncedAcrossBrainKillsArrivesWhole) {
  const std::uint64_t seed = fault_seed("context sync");
  std::mt19937_64 rng(seed);
  // The id is A's in the subnet's registry: B lists it before B's own
  // scribe exists (whichever node advertises an id first keeps it).
  ASSERT_TRUE(c[0].kyt({"ready", "scribe", "--once"}).exited_with(0));
  ASSERT_TRUE(wait_listed(c[1], "scribe", c[0].name())) << c.logs();
  ASSERT_TRUE(c[1].kyt({"ready", "scribe", "--once"}).exited_with(0));

  // A role of some size, lines of varied text.
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i)
    text += "Line " + std::to_string(i) + ": keeps note " + std::to_string(rng() % 100000) + ".\n";
  text.pop_back();
  const fs::path file = c[0].env().root() / "role.txt";
  testing::write_file(file, text);
  auto set = c[0].kyt({"endpoint", "role", "--id", "scribe", "--overwrite", file.string()});
  ASSERT_TRUE(set.exited_with(0)) << set.describe();

  // The brains of both ends die at moments drawn from the seed while B pulls.
  std::vector<std::size_t> order{0, 1};
  std::shuffle(order.begin(), order.end(), rng);
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t who : order) {
    const std::uint32_t before = c[who].brain_pid();
    (void)c[who].kill_brain();
    // Back before the next one dies (a few pulls apart at random).
    ASSERT_TRUE(testing::eventually(
        [&] { return c[who].brain_pid() != 0 && c[who].brain_pid() != before; }, 90s))
        << c.logs();
    for (int pulls = static_cast<int>(rng() % 3); pulls > 0; --pulls)
      (void)c[1].kyt({"endpoint", "role", "--id", "scribe"});
  }

  std::string seen;
  EXPECT_TRUE(testing::eventually(
      [&] {
        seen = c[1].kyt({"endpoint", "role", "--id", "scribe"}).out;
        return seen == text;
      },
      90s))
      << seen.size() << " bytes of " << text.size() << "\n" << c.logs();
  std::cerr << "E2E: the role arrived "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms after the first brain kill\n";
  // No partial or temporary copy left in B's tracked context.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(c[1].home() / "tracked", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp")) << it->path();
  }
  EXPECT_TRUE(fs::is_empty(c[1].home() / "tracked" / "agents" / "scribe" / ".conflicts", ec) || ec)
      << "one writer: nothing to conflict with";
}

// Last: what the faults left behind is sound. Every database of every node
// passes its integrity check, and the commands that read them succeed.
TEST_F(FaultsE2e, StoresAreSoundAfterTheFaults) {
  // Every node holds a spool of its own, also when this test runs without the
  // others (a shard of its own), so the check below always has stores to read.
  for (std::size_t i = 0; i < c.size(); ++i)
    ASSERT_TRUE(c[i].kyt({"ready", "store" + std::to_string(i), "--once"}).exited_with(0)) << c[i].name();
  for (std::size_t i = 0; i < c.size(); ++i) {
    const auto dbs = check_databases(c[i].home());
    EXPECT_FALSE(dbs.empty()) << c[i].name();
    for (const auto& db : dbs) EXPECT_EQ(db.verdict, "ok\n") << c[i].name() << ": " << db.file;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"endpoint", "list"}, {"subnet", "status"}, {"notif", "list"},
          {"grant", "list"}, {"daemon", "status"}}) {
      auto r = c[i].kyt(args);
      EXPECT_TRUE(r.exited_with(0)) << c[i].name() << ": " << r.describe();
    }
  }
}

}  // namespace
}  // namespace kyt::e2e
