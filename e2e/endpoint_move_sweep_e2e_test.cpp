// One endpoint id moved round three paired machines while every machine
// sends and rings it numbered messages and writes its record (description
// and role): the machine that holds it lets it go (a stop, a shutdown, a
// purge), some holds with its daemon killed -9 and started again first, and
// the next machine runs it (`kyt ready`, `kyt api listen`, or a program
// `kyt endpoint run` hosts that listens). Every message whose line said
// success is printed by a listener of the id exactly once, there and then
// or from a spool sent on to where the id runs; a purge takes with
// it only what was stored on its machine before it ended. No message is
// printed twice, and no write beside them makes a purged perch again.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_cluster.h"
#include "e2e/e2e_scenarios_test_support.h"
#include "kyt-store/spool.h"
#include "test-support/eventually.h"
#include "test-support/temp_dir.h"
#include "test-support/test_watchdog.h"

namespace kyt::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMoveSweepSettings =
    R"({"relay":"disabled","registry_pump_period_ms":500,"notif_pump_period_ms":500,"sync_pull_period_ms":1000})";

// One numbered message: sent, or rung.
struct SweepSend {
  std::string body;
  std::size_t from = 0;
  std::string line;
  int exit_code = -1;
  Clock::time_point started;
};

// How often `body` appears as a message in `printed`.
std::size_t sweep_times_printed(const std::string& printed, const std::string& body) {
  const std::string needle = ">" + body + "</EVENT>";
  std::size_t n = 0;
  for (auto at = printed.find(needle); at != std::string::npos; at = printed.find(needle, at + 1)) ++n;
  return n;
}

// How the next machine runs the id.
enum class RunWith { Ready, ApiListen, EndpointRun };

std::string_view run_name(RunWith how) {
  switch (how) {
    case RunWith::Ready:
      return "ready";
    case RunWith::ApiListen:
      return "api listen";
    case RunWith::EndpointRun:
      return "endpoint run";
  }
  return "";
}

struct Move {
  bool kill_daemon_first;  // the holder's daemon killed -9 and started again
  std::string let_go;      // stop, shutdown or purge, on the holder
  RunWith next;            // how the next machine runs the id
};

// The adapter "sweeper" on `node`: its hosted program listens for its
// endpoint as a harness kyt hosts does (`kyt api listen <id>`) and appends
// what it prints to <data home>/got-<id>.
std::string add_sweeper_adapter(const Node& node) {
  const fs::path dir = node.env().root() / "sweeper";
  fs::create_directories(dir);
  testing::write_file(dir / "manifest.toml",
                      "[adapter]\nname = \"sweeper\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                      "min_kyt_core_version = \"0.1\"\n\n[session.self]\ncommand = \"host.sh {id}\"\n");
  const std::string kyt = testing::kyt_binary().string();
  const std::string got = (node.home() / "got-").string();
  testing::write_file(dir / "host.sh", "#!/bin/sh\nexec '" + kyt + "' api listen \"$1\" >>'" + got + "'\"$1\" 2>>'" +
                                           got + "'\"$1.err\"\n");
  fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
  auto added = node.kyt({"adapter", "add", dir.string()});
  return added.exited_with(0) ? "" : added.describe();
}

TEST(EndpointMoveSweepE2e, NumberedMessagesArriveOnceWhileTheIdIsLetGoAndRunElsewhere) {
  const Clock::time_point test_started = Clock::now();
  Cluster c({.ipv4_prefix = "10.91.148", .daemon_json = std::string(kMoveSweepSettings)});
  ASSERT_TRUE(c.started()) << c.start_error();
  ASSERT_EQ(pair_all(c), "") << c.logs();
  std::vector<std::string> node_ids;
  for (std::size_t i = 0; i < c.size(); ++i) {
    node_ids.push_back(c[i].node_id());
    ASSERT_EQ(add_sweeper_adapter(c[i]), "");
    testing::write_file(c[i].env().root() / "role.md", "the sweep's role, written on " + c[i].name() + "\n");
  }

  // Each way of letting go meets each way the id was run, and a daemon is
  // killed under each; the id starts on alpha under `kyt ready`.
  const std::vector<Move> moves = {
      {true, "purge", RunWith::EndpointRun},     {false, "shutdown", RunWith::ApiListen},
      {false, "purge", RunWith::Ready},          {false, "stop", RunWith::ApiListen},
      {true, "shutdown", RunWith::EndpointRun},  {false, "purge", RunWith::EndpointRun},
      {true, "stop", RunWith::Ready},            {false, "purge", RunWith::ApiListen},
      {true, "stop", RunWith::Ready},            {false, "shutdown", RunWith::Ready},
  };

  const std::string test_pid = std::to_string(::getpid());
  std::vector<std::unique_ptr<NodeProcess>> listeners;
  int runs = 0;
  // Runs the id on `on`; empty, or what failed.
  const auto run_id = [&](std::size_t on, RunWith how) -> std::string {
    const std::string label = "sw-" + std::to_string(runs++);
    switch (how) {
      case RunWith::Ready:
        listeners.push_back(c[on].background({"ready", "sw"}, label));
        return listeners.back()->wait_err("READY:sw\n") ? "" : "ready: " + listeners.back()->err();
      case RunWith::ApiListen: {
        // A harness of a terminal of its own, under this test's process.
        auto seeded = c[on].kyt({"api", "seed", "--pid", test_pid, "--session-id", label});
        if (!seeded.exited_with(0)) return "api seed: " + seeded.describe();
        listeners.push_back(
            c[on].background({"api", "--adapter", "", "listen", "sw", "--parent-pid", test_pid}, label));
        return listeners.back()->wait_err("READY:sw\n") ? "" : "api listen: " + listeners.back()->err();
      }
      case RunWith::EndpointRun: {
        auto run = c[on].kyt({"endpoint", "run", "--adapter", "sweeper", "--id", "sw", "--start"});
        return run.exited_with(0) ? "" : "endpoint run: " + run.describe();
      }
    }
    return "";
  };
  // Whether every machine lists the id live on `host` within the bound;
  // what each lists, when not.
  std::string listings;
  const auto listed_live_on = [&](std::size_t host) {
    const std::string live_here = "lab sw@" + c[host].name() + " Active";
    if (testing::eventually(
            [&] {
              for (std::size_t i = 0; i < c.size(); ++i)
                if (!registry_rows(c[i]).contains(live_here)) return false;
              return true;
            },
            60s))
      return true;
    listings.clear();
    for (std::size_t i = 0; i < c.size(); ++i) {
      listings += c[i].name() + " lists:\n";
      for (const std::string& row : registry_rows(c[i])) listings += "  " + row + "\n";
      listings += "  and here: " + c[i].kyt({"endpoint", "list"}).out;
      listings += "  its record: " + testing::read_file(c[i].home() / "ulkery" / "sw" / "info.json") + "\n";
      listings += "  its sessions: " + testing::read_file(c[i].home() / "ulkery" / "sw" / "sessions.log") + "\n";
    }
    return false;
  };

  std::size_t host = 0;
  ASSERT_EQ(run_id(host, RunWith::Ready), "");
  for (std::size_t i : {1u, 2u}) ASSERT_TRUE(wait_listed(c[i], "sw", "alpha")) << c.logs();

  std::mutex mutex;
  std::vector<SweepSend> sent;
  // Per purge: its machine and when it ended.
  std::vector<std::pair<std::size_t, Clock::time_point>> purges;
  std::atomic<bool> sending{true};
  std::vector<std::thread> racers;
  // The threads end with the test, also when an assertion ends it early.
  struct Joined {
    std::atomic<bool>& sending;
    std::vector<std::thread>& threads;
    ~Joined() {
      sending = false;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joined{sending, racers};

  // What every machine keeps doing to the id as it moves: the numbered
  // messages (send, ring) are counted at its listeners; the record writers
  // are refused where the id is not, and make no purged perch again.
  struct Racer {
    std::string prefix;  // of a numbered message; empty for a record writer
    std::vector<std::string> args;
  };
  for (std::size_t on = 0; on < c.size(); ++on) {
    const std::string n = std::to_string(on);
    const std::vector<Racer> racer_table = {
        {"m", {"send", "sw", "--from", "x" + n}},
        {"r", {"ring", "sw", "--from", "y" + n, "--timeout", "1"}},
        {"", {"endpoint", "description", "set", "--id", "sw", "d"}},
        {"", {"endpoint", "role", "--id", "sw", "--overwrite", (c[on].env().root() / "role.md").string()}},
    };
    for (const Racer& racer : racer_table) {
      racers.emplace_back([&, on, racer] {
        for (int k = 0; sending; ++k) {
          if (racer.prefix.empty()) {
            (void)c[on].kyt(racer.args);
            continue;
          }
          SweepSend s{racer.prefix + "-" + c[on].name() + "-" + std::to_string(k), on, "", -1, Clock::now()};
          auto r = c[on].kyt(racer.args, s.body);
          s.line = r.err;
          s.exit_code = r.exit_code;
          std::lock_guard lock(mutex);
          sent.push_back(std::move(s));
        }
      });
    }
  }

  // Machines whose perch a purge removed and that have not run the id since.
  std::vector<bool> purged(c.size(), false);
  std::string done;
  RunWith held_by = RunWith::Ready;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    const Move& move = moves[m];
    const std::size_t next = (host + 1) % c.size();
    const std::string what = (move.kill_daemon_first ? "kill -9 and start on " + c[host].name() + ", " : "") +
                             move.let_go + " on " + c[host].name() + " (run by " + std::string(run_name(held_by)) +
                             "), then " + std::string(run_name(move.next)) + " on " + c[next].name();
    SCOPED_TRACE("move " + std::to_string(m) + ": " + what);
    done += "  " + what + "\n";
    if (move.kill_daemon_first) {
      ASSERT_TRUE(c[host].kill_broker());
      auto started = c[host].start();
      ASSERT_TRUE(started.exited_with(0)) << started.describe();
      // What held the id before holds it again: a listener of its own
      // outlives the daemon, a hosted program is started again with it.
      ASSERT_TRUE(listed_live_on(host)) << listings << c.logs();
    }
    std::vector<std::string> let_go = {"endpoint", move.let_go, "sw"};
    if (move.let_go == "purge") let_go.insert(let_go.end(), {"--yes", "--force"});
    auto gone = c[host].kyt(let_go);
    ASSERT_TRUE(gone.exited_with(0)) << gone.describe();
    if (move.let_go == "purge") {
      std::lock_guard lock(mutex);
      purges.emplace_back(host, Clock::now());
      purged[host] = true;
    }
    // A listener of a terminal of its own ends once it was let go.
    if (held_by != RunWith::EndpointRun) {
      ASSERT_EQ(listeners.back()->wait(20s), 0) << listeners.back()->err();
    }
    host = next;
    held_by = move.next;
    ASSERT_EQ(run_id(host, move.next), "");
    ASSERT_TRUE(listed_live_on(host)) << listings << c.logs();
    purged[host] = false;
    for (std::size_t i = 0; i < c.size(); ++i)
      EXPECT_FALSE(purged[i] && fs::exists(c[i].home() / "ulkery" / "sw"))
          << c[i].name() << ": the purged perch came back";
  }
  sending = false;
  for (auto& t : racers) t.join();
  racers.clear();

  // A message counts unless a purge may have taken it with its machine's
  // spool: stored there (QUEUED on it, or spooled at it from another) by a
  // send that began before the purge ended (its answer may come after). A
  // stored message may have been sent on to the machine that held the id
  // next (and on again from there) and stored there; a purge there takes
  // it too.
  const auto forwarded_to = [&](std::size_t from, std::size_t to) {
    return from != to && c[from].log().find("SPOOL_FORWARDED:sw -> " + node_ids[to]) != std::string::npos;
  };
  const auto reaches = [&](std::size_t from, std::size_t to) {
    if (from == to || forwarded_to(from, to)) return true;
    for (std::size_t k = 0; k < c.size(); ++k)
      if (forwarded_to(from, k) && forwarded_to(k, to)) return true;
    return false;
  };
  // The machine a success line says the message was stored on, if any.
  const auto stored_on = [&](const SweepSend& s) -> std::optional<std::size_t> {
    if (s.line.starts_with("QUEUED")) return s.from;
    if (s.line.find("(spooled)") == std::string::npos) return std::nullopt;
    for (std::size_t i = 0; i < c.size(); ++i)
      if (s.line.find("@" + node_ids[i]) != std::string::npos) return i;
    return std::nullopt;
  };
  const auto taken_by_purge = [&](const SweepSend& s) {
    const std::optional<std::size_t> at = stored_on(s);
    if (!at) return false;
    for (const auto& [machine, ended] : purges)
      if (s.started <= ended && reaches(*at, machine)) return true;
    return false;
  };
  std::vector<const SweepSend*> owed;
  std::size_t succeeded = 0;
  // Messages another machine's send stored on a machine that then gave
  // the id up: they too are printed where the id runs.
  std::size_t spooled_given_up = 0;
  for (const SweepSend& s : sent) {
    if (s.exit_code != 0) continue;
    ++succeeded;
    if (taken_by_purge(s)) continue;
    owed.push_back(&s);
    const std::optional<std::size_t> at = stored_on(s);
    if (at && *at != host && s.line.find("(spooled)") != std::string::npos) ++spooled_given_up;
  }
  const auto all_printed = [&] {
    std::string all;
    for (const auto& l : listeners) all += l->out();
    for (std::size_t i = 0; i < c.size(); ++i) all += testing::read_file(c[i].home() / "got-sw");
    return all;
  };
  const auto all_owed_printed = [&] {
    const std::string all = all_printed();
    for (const SweepSend* s : owed)
      if (sweep_times_printed(all, s->body) == 0) return false;
    return true;
  };
  // The last host's listener prints the rest as it comes: what another
  // machine still holds is sent on to it (after a wait that grows to a
  // minute when a try failed), never printed by a listener started where
  // the id no longer runs.
  // As long as the test's bound leaves, less a margin to report in.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - test_started);
  (void)testing::eventually(all_owed_printed, std::max<std::chrono::milliseconds>(testing::test_bound() - spent - 25s, 10s));
  std::string left_on;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const fs::path perch = c[i].home() / "ulkery" / "sw";
    if (i == host || !fs::exists(perch / "spool.db")) continue;
    left_on += "  " + c[i].name() + " still holds " + std::to_string(store::Spool::pending_count(perch).value_or(-1)) +
               " pending\n";
  }
  const std::string all = all_printed();
  std::map<std::string, std::size_t> wrong;
  const auto at_node = [&](const std::string& line) {
    for (std::size_t i = 0; i < c.size(); ++i)
      if (line.find("@" + node_ids[i]) != std::string::npos) return " at " + c[i].name();
    return std::string();
  };
  for (const SweepSend* s : owed)
    if (sweep_times_printed(all, s->body) != 1)
      wrong[s->body + " (" + s->line.substr(0, s->line.find('\n')) + at_node(s->line) + ")"] =
          sweep_times_printed(all, s->body);
  for (const SweepSend& s : sent)
    if (sweep_times_printed(all, s.body) > 1)
      wrong[s.body + " twice (" + s.line.substr(0, s.line.find('\n')) + at_node(s.line) + ")"] =
          sweep_times_printed(all, s.body);
  std::string shown;
  for (const auto& [what, n] : wrong) shown += "  " + what + ": printed " + std::to_string(n) + " times\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << owed.size() << " owed messages (" << succeeded
                             << " succeeded, " << sent.size() << " sent) went wrong:\n"
                             << shown << spooled_given_up << " of them spooled on a machine that gave the id up\n"
                             << left_on << "moves:\n" << done << c.logs();
  RecordProperty("sent", static_cast<int>(sent.size()));
  RecordProperty("succeeded", static_cast<int>(succeeded));
  RecordProperty("owed", static_cast<int>(owed.size()));
  RecordProperty("spooled_given_up", static_cast<int>(spooled_given_up));
  EXPECT_GT(owed.size(), 30u) << "too few messages to say anything";
  EXPECT_GT(spooled_given_up, 0u) << "no message was spooled on a machine that then gave the id up";
  // The rings raced too: some were delivered or stored.
  EXPECT_TRUE(std::any_of(owed.begin(), owed.end(), [](const SweepSend* s) { return s->body.starts_with("r-"); }))
      << "no ring said success";
}

}  // namespace
}  // namespace kyt::e2e
