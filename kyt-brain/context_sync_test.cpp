// A sync pull against a sync server through a real broker whose network
// host pipes each stream to its twin, with two context stores.
#include "kyt-brain/context_sync.h"
#include "kyt-context/sent_tips.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-brain/pipe_net_host_test_support.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-json/ndjson.h"
#include "kyt-store/route_header.h"
#include "kyt-wire/bulk_records.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using daemon::testing::BrokerFixture;
using namespace std::chrono_literals;

std::string doc(const store::RouteVector& vector, std::string_view body) {
  const store::RouteHeader h{store::RouteSource::Llm, 1, std::nullopt, vector};
  return h.render() + "\n" + std::string(body);
}

class SyncExchange : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_TRUE(broker_->attach_net_host(host_));
    a_ = std::make_unique<context::ContextStore>(*context::ContextStore::open(tmp_.path() / "a" / "tracked"));
    b_ = std::make_unique<context::ContextStore>(*context::ContextStore::open(tmp_.path() / "b" / "tracked"));
    visibility_.subnets = {{"home", false}};
    visibility_.roster.upsert_member("home", kPeer, "", "", std::nullopt, "", 1);
    visibility_.visibility.sync_subnets["scout"] = {"home"};
    visibility_.visibility.sync_subnets["other"] = {"home"};
  }

  void put(const context::ContextStore& s, const std::string& id, const std::string& file, const std::string& text) {
    auto path = context::ensure_live_context(s, id);
    ASSERT_TRUE(path) << path.error().message();
    std::ofstream(path->parent_path() / file, std::ios::binary | std::ios::trunc) << text;
    auto committed = context::commit_agent_context(s, id, "edit");
    ASSERT_TRUE(committed) << committed.error().message();
  }

  // Pulls `refs` from A into B with operation `op`; `serve` answers on the
  // twin stream (the real server when unset).
  std::expected<SyncPullResult, std::string> pull(
      const std::vector<std::string>& refs, std::uint64_t op,
      std::function<void(daemon::BrokerClient&, std::uint64_t twin)> serve = {}) {
    auto puller = daemon::BrokerClient::connect_with_reader(broker_->socket_name, puller_budget_);
    if (!puller) return std::unexpected(std::string("puller: no broker connection"));
    auto conn = puller->net_dial_loopback();
    if (!conn) return std::unexpected(std::string("puller: loopback dial failed"));
    auto server = std::async(std::launch::async, [&] {
      const std::uint64_t twin = host_->wait_twin();
      auto client = daemon::BrokerClient::connect(broker_->socket_name);
      EXPECT_TRUE(client);
      if (serve) {
        serve(*client, twin);
        return;
      }
      auto stream = remote::subscribe_handed(*client, twin, 0);
      ASSERT_TRUE(stream);
      auto outcome = serve_sync_request(*stream, kPeer, *a_, visibility_, scratch_a(), keepalive_, &unpacked_log_);
      ASSERT_TRUE(outcome) << outcome.error();
      served_ = *outcome;
      server_sent_ = host_->finished_text(twin);
    });
    auto result = pull_sync(*puller, conn->conn_id, refs, op, proto::Minter::Pump, *b_, scratch_b());
    // A pull that gave up before its request leaves the server waiting for
    // one: its stream ends here, as the puller's connection closing would.
    if (!result) host_->end_opened_streams();
    server.get();
    return result;
  }
  fs::path scratch_a() const { return tmp_.path() / "a" / "scratch"; }
  fs::path scratch_b() const { return tmp_.path() / "b" / "scratch"; }
  static bool empty_dir(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

  std::shared_ptr<testing::PipeNetHost> host_ = std::make_shared<testing::PipeNetHost>();
  kyt::testing::TempDir tmp_;
  std::unique_ptr<context::ContextStore> a_, b_;
  SyncVisibility visibility_;
  std::optional<SyncServeOutcome> served_;
  std::string server_sent_;
  std::chrono::milliseconds puller_budget_ = 30s;
  std::chrono::milliseconds keepalive_ = kSyncBuildKeepalive;
  std::vector<std::string> said_;  // the serving side's log lines
  UnpackedBranchLog unpacked_log_{[this](std::string_view line) { said_.emplace_back(line); }};
};

TEST_F(SyncExchange, ARoundTripMergesAnAgentBranchAndReportsItsConflicts) {
  put(*a_, "scout", "f1.md", doc({{"x", 1}}, "base\n"));
  auto first = pull({"a-scout"}, 7);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->outcomes.size(), 1u);
  EXPECT_TRUE(first->outcomes[0].created);
  ASSERT_TRUE(served_);
  const auto* sent = std::get_if<SyncSent>(&*served_);
  ASSERT_NE(sent, nullptr) << sync_outcome_debug(*served_);
  EXPECT_EQ(sent->refs, std::vector<std::string>{"a-scout"});
  EXPECT_GT(sent->bytes, 0u);

  // Both sides change f1.md; neither version vector covers the other.
  put(*a_, "scout", "f1.md", doc({{"x", 2}}, "peer\n"));
  put(*b_, "scout", "f1.md", doc({{"x", 1}, {"y", 1}}, "local\n"));
  auto second = pull({"a-scout"}, 8);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->outcomes.size(), 1u);
  EXPECT_EQ(second->outcomes[0].conflicts, std::vector<std::string>{"f1.md"});
  std::vector<std::string> lines;
  report_sync_conflicts("node-a", second->outcomes, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{"SYNC_CONFLICT:node-a:a-scout:f1.md"});
  // Nothing is left in either scratch folder.
  EXPECT_TRUE(empty_dir(scratch_a()));
  EXPECT_TRUE(empty_dir(scratch_b()));
}

// A conflict path keeps every character on its one log line: line breaks,
// tabs and backslashes are written as escapes, other controls dropped.
TEST(SyncConflictLines, PathsAreEscapedOntoOneLine) {
  context::SyncMergeReport outcome;
  outcome.branch = "a-nm";
  outcome.conflicts = {"nl\nx.md", "nlx.md", "back\\slash\r\t.md", "bell\a.md"};
  std::vector<std::string> lines;
  report_sync_conflicts("node-a", {outcome}, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"SYNC_CONFLICT:node-a:a-nm:nl\\nx.md", "SYNC_CONFLICT:node-a:a-nm:nlx.md",
                                             "SYNC_CONFLICT:node-a:a-nm:back\\\\slash\\r\\t.md",
                                             "SYNC_CONFLICT:node-a:a-nm:bell.md"}));
}

// A branch git cannot pack (a damaged object) is said on the serving side
// once per tip, with git's reason and how to repair the store there; each
// pull fails with one short line. A server's refusal, however long and
// however many lines, reaches the puller's failure as one bounded line.
TEST_F(SyncExchange, ADamagedBranchIsSaidOnceWhereItIsAndBrieflyToThePuller) {
  put(*a_, "scout", "f.md", "one\n");
  put(*a_, "scout", "damaged.md", "soon unreadable\n");
  auto shown = context::git_strict(context::seed_args(*a_, {"rev-parse", "a-scout:damaged.md"}));
  ASSERT_TRUE(shown);
  const std::string blob = store::git_stdout_text(*shown);
  const fs::path object = a_->seed / "objects" / blob.substr(0, 2) / blob.substr(2);
  fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(object, std::ios::binary | std::ios::trunc) << "not a git object";

  for (std::uint64_t op : {31, 32}) {
    auto refused = pull({"a-scout"}, op);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "sync refused: bundle failed: git cannot pack a-scout on the serving machine (its daemon log says why)");
  }
  ASSERT_EQ(said_.size(), 1u);
  const std::string& line = said_[0];
  EXPECT_TRUE(line.starts_with("SYNC_SERVE_FAIL:a-scout:git cannot pack this branch for peers: fatal: loose object " +
                               blob))
      << line;
  EXPECT_NE(line.find("git -C " + a_->seed.string() + " fsck"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;

  const std::string wordy = std::string(3000, 'x') + "\nerror: one\n\x1b[2Jfatal: two\n";
  auto told = pull({"a-scout"}, 33, [&](daemon::BrokerClient& client, std::uint64_t twin) {
    const std::string record = json::ndjson_encode(wire::SyncRecord{wire::SyncErr{"pull-33", wordy}});
    EXPECT_TRUE(client.net_stream_send(
        twin, std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()), std::nullopt, true));
  });
  ASSERT_FALSE(told);
  EXPECT_TRUE(told.error().starts_with("sync refused: xxx")) << told.error();
  EXPECT_LE(told.error().size(), 420u);
  EXPECT_EQ(told.error().find_first_of("\n\x1b"), std::string::npos) << told.error();
}

// One agent's branch that cannot come over holds back no other: its
// failure is the pull's answer for that branch only, and a-zz's new file
// arrives beside it, whether a-aa fails in B's merge (a tree B refuses) or
// on A (a ref file emptied, said on A's log and left out of the bundle).
TEST_F(SyncExchange, ABranchThatFailsLeavesTheOthersToArrive) {
  visibility_.visibility.sync_subnets["aa"] = {"home"};
  visibility_.visibility.sync_subnets["zz"] = {"home"};
  const auto seed = [&](std::initializer_list<std::string_view> args, std::string_view input = {}) {
    auto out = context::git_strict(context::seed_args(*a_, args), std::nullopt, input);
    EXPECT_TRUE(out) << out.error().message();
    return out ? store::git_stdout_text(*out) : std::string();
  };
  const std::function<void()> breakers[] = {
      [&] {
        const std::string blob = seed({"hash-object", "-w", "--stdin"}, "inside\n");
        const std::string inner = seed({"mktree"}, "100644 blob " + blob + "\tconfig\n");
        const std::string root = seed({"mktree"}, "040000 tree " + inner + "\t.GiT\n");
        const std::string commit = seed({"commit-tree", root, "-p", "a-aa", "-m", "hand-made"});
        seed({"update-ref", "refs/heads/a-aa", commit});
      },
      [&] { std::ofstream(a_->seed / "refs" / "heads" / "a-aa", std::ios::trunc); },
  };
  std::uint64_t op = 60;
  for (std::size_t kind = 0; kind < std::size(breakers); ++kind) {
    SCOPED_TRACE(kind);
    const std::string zz_file = "new-" + std::to_string(kind) + ".md";
    put(*a_, "aa", "f.md", "aa " + std::to_string(kind) + "\n");
    put(*a_, "zz", "f.md", "zz\n");
    ASSERT_TRUE(pull({"a-aa", "a-zz"}, ++op));
    said_.clear();
    breakers[kind]();
    put(*a_, "zz", zz_file, "zz's new file\n");

    auto pulled = pull({"a-aa", "a-zz"}, ++op);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(std::ifstream(b_->root / "agents" / "zz" / zz_file).good(), true);
    if (kind == 0) {
      ASSERT_EQ(pulled->failed.size(), 1u);
      EXPECT_EQ(pulled->failed[0].branch, "a-aa");
      EXPECT_NE(pulled->failed[0].text.find("cannot be taken in"), std::string::npos) << pulled->failed[0].text;
    } else {
      EXPECT_TRUE(pulled->failed.empty());
      ASSERT_EQ(said_.size(), 1u);
      EXPECT_TRUE(said_[0].starts_with("SYNC_SERVE_FAIL:a-aa:")) << said_[0];
      EXPECT_NE(said_[0].find("the ref file is empty"), std::string::npos) << said_[0];
      fs::remove(a_->seed / "refs" / "heads" / "a-aa");
    }
    // Reset for the next kind: a-aa starts over on both ends, as a purge
    // leaves it (what A sent of it forgotten).
    (void)context::git_plain(context::seed_args(*a_, {"update-ref", "-d", "refs/heads/a-aa"}));
    const std::string aa_tree = (a_->root / "agents" / "aa").string();
    (void)context::git_plain(context::seed_args(*a_, {"worktree", "remove", "--force", aa_tree}));
    context::forget_sent_tips(*a_, "a-aa");
  }
}

// B changed the branch after taking A's large history, so A does not know
// B's tip: the commits B names behind it keep the shared megabyte out of
// the next bundle, and once B has merged, A (now behind B) sends nothing.
TEST_F(SyncExchange, APullerWhoseTipTheServerLacksIsSentOnlyWhatItLacks) {
  std::string big(1 << 20, '\0');
  std::mt19937_64 gen(5);
  for (char& c : big) c = static_cast<char>(gen());
  put(*a_, "scout", "big.bin", big);
  const auto sent_bytes = [&]() -> std::uint64_t {
    const auto* sent = served_ ? std::get_if<SyncSent>(&*served_) : nullptr;
    return sent ? sent->bytes : 0;
  };
  auto first = pull({"a-scout"}, 21);
  ASSERT_TRUE(first) << first.error();
  ASSERT_GT(sent_bytes(), big.size());

  put(*a_, "scout", "notes.md", "from a\n");
  put(*b_, "scout", "todo.md", "from b\n");
  auto second = pull({"a-scout"}, 22);
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(sent_bytes(), 0U);
  EXPECT_LT(sent_bytes(), 4096U) << sync_outcome_debug(*served_);
  ASSERT_EQ(second->outcomes.size(), 1u);
  EXPECT_TRUE(second->outcomes[0].conflicts.empty());
  const fs::path tree = b_->root / "agents" / "scout";
  EXPECT_EQ(kyt::testing::read_file(tree / "notes.md"), "from a\n");
  EXPECT_EQ(kyt::testing::read_file(tree / "todo.md"), "from b\n");
  EXPECT_EQ(kyt::testing::read_file(tree / "big.bin"), big);

  auto third = pull({"a-scout"}, 23);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*served_, SyncServeOutcome(SyncUpToDate{})) << sync_outcome_debug(*served_);
}

// A merge that fails (git's index of B's work tree locked) leaves A's tip
// fetched but not merged: B offers it as a have, so A sends nothing more,
// and each later pull merges the held tip itself, saying so while it fails.
TEST_F(SyncExchange, AFetchedTipLeftUnmergedIsMergedByALaterPullWithoutNewCommits) {
  put(*a_, "scout", "f.md", "one\n");
  ASSERT_TRUE(pull({"a-scout"}, 31));
  put(*a_, "scout", "f.md", "two\n");
  const fs::path lock = b_->seed / "worktrees" / "scout" / "index.lock";
  std::ofstream(lock).put('\n');
  for (std::uint64_t op : {32, 33}) {
    auto stalled = pull({"a-scout"}, op);
    ASSERT_TRUE(stalled) << stalled.error();
    ASSERT_EQ(stalled->failed.size(), 1u) << op;
    EXPECT_EQ(stalled->failed[0].branch, "a-scout");
  }
  EXPECT_EQ(*served_, SyncServeOutcome(SyncUpToDate{})) << sync_outcome_debug(*served_);
  fs::remove(lock);

  auto healed = pull({"a-scout"}, 34);
  ASSERT_TRUE(healed) << healed.error();
  EXPECT_TRUE(healed->failed.empty()) << healed->failed[0].text;
  EXPECT_EQ(kyt::testing::read_file(b_->root / "agents" / "scout" / "f.md"), "two\n");
  EXPECT_EQ(context::git_branch_tip(*b_, "a-scout").value(), context::git_branch_tip(*a_, "a-scout").value());
  auto settled = pull({"a-scout"}, 35);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_TRUE(settled->outcomes.empty());
  EXPECT_TRUE(settled->failed.empty());
}

TEST_F(SyncExchange, RefsTheOriginMayNotSeeAreDeniedAndAllDeniedGivesAnEmptyDone) {
  put(*a_, "hidden", "f.md", "x\n");
  const std::vector<std::string> refs{"a-hidden", "x", "", "q-web", "a-../up"};
  auto result = pull(refs, 9);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->outcomes.empty());
  EXPECT_EQ(result->denied, refs);
  ASSERT_TRUE(served_);
  EXPECT_EQ(*served_, SyncServeOutcome(SyncUpToDate{refs}));
  json::NdjsonReader<wire::SyncRecord> reader;
  const auto records = reader.feed(server_sent_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::get<wire::SyncDeny>(records[0]).message, "refused: not synced/visible to this origin");
  EXPECT_EQ(std::get<wire::SyncDone>(records[1]), (wire::SyncDone{"pull-9", 0, {}}));
}

TEST_F(SyncExchange, APullerTakesOnlyTheRefsItAskedForAndBoundsWhereChunksGo) {
  put(*a_, "scout", "f.md", "s\n");
  put(*a_, "other", "f.md", "o\n");
  const fs::path bundle = tmp_.path() / "both.bundle";
  const std::vector<context::SyncWant> wants{{"a-scout", std::nullopt}, {"a-other", std::nullopt}};
  ASSERT_TRUE(context::create_sync_bundle(*a_, bundle, wants));
  std::ifstream in(bundle, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto answer = [&](std::string records) {
    return [records](daemon::BrokerClient& client, std::uint64_t twin) {
      auto sent = client.net_stream_send(
          twin, std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()), std::nullopt, true);
      EXPECT_TRUE(sent);
    };
  };
  // A server that sends both branches though only one was asked for.
  const std::string greedy =
      json::ndjson_encode(wire::SyncRecord{wire::SyncChunk{"pull-3", 0, proto::base64_encode(bytes)}}) +
      json::ndjson_encode(wire::SyncRecord{wire::SyncDone{"pull-3", bytes.size(), {"a-scout", "a-other"}}});
  auto result = pull({"a-scout"}, 3, answer(greedy));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->outcomes.size(), 1u);
  EXPECT_EQ(result->outcomes[0].branch, "a-scout");
  auto other = context::git_branch_tip(*b_, "a-other");
  EXPECT_FALSE(other && *other);
  auto fetched = context::git_plain(context::seed_args(*b_, {"show-ref", "refs/kyt-sync/a-other"}));
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(context::git_exit_zero(*fetched));

  // A chunk ending past 4 GiB ends the pull, and its file goes.
  const std::string far =
      json::ndjson_encode(wire::SyncRecord{wire::SyncChunk{"pull-4", (4ull << 30) - 2, proto::base64_encode("abc")}});
  auto refused = pull({"a-scout"}, 4, answer(far));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "chunk beyond size limit");
  EXPECT_TRUE(empty_dir(scratch_b()));
}

// The server's git is a script in front of the real one whose "bundle
// create" first runs what a test puts in on-bundle (a slow machine, a kill
// at the time limit).
class GitScriptExchange : public SyncExchange {
 protected:
  void SetUp() override {
    const fs::path hook = tmp_.path() / "on-bundle";
    tmp_.write("bin/git", "#!/bin/sh\nif [ \"$3 $4\" = \"bundle create\" ] && [ -f '" + hook.string() +
                              "' ]; then . '" + hook.string() + "'; fi\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(tmp_.path() / "bin" / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Set before the broker's threads start.
    path_.emplace(kyt::testing::EnvOverrides{
        {"PATH", (tmp_.path() / "bin").string() + ":" + std::string(path != nullptr ? path : "")}});
    SyncExchange::SetUp();
  }
  void TearDown() override {
    SyncExchange::TearDown();
    path_.reset();
  }
  void on_bundle(const std::string& script) { tmp_.write("on-bundle", script + "\n"); }
  std::optional<kyt::testing::ScopedEnv> path_;
};

// Packing takes three times as long as the puller waits for a byte: the
// server's empty lines keep it waiting, and the pull completes.
TEST_F(GitScriptExchange, APullWaitsOutASlowPackWhileTheServerShowsProgress) {
  put(*a_, "scout", "f.md", "s\n");
  on_bundle("sleep 6");
  puller_budget_ = 2s;
  keepalive_ = 200ms;
  auto pulled = pull({"a-scout"}, 5);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->outcomes.size(), 1u);
  EXPECT_TRUE(pulled->outcomes[0].created);
  EXPECT_NE(server_sent_.find("\n\n"), std::string::npos) << "no empty line was sent";
  EXPECT_TRUE(empty_dir(scratch_a()));
}

// A pack killed part way (its time limit) leaves git's lock file beside the
// bundle: the serve removes both.
TEST_F(GitScriptExchange, AKilledPackLeavesNothingInTheScratchFolder) {
  put(*a_, "scout", "f.md", "s\n");
  on_bundle(": > \"$6.lock\"; kill -9 $$");
  auto refused = pull({"a-scout"}, 6);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("sync refused: bundle failed: ")) << refused.error();
  ASSERT_TRUE(served_);
  EXPECT_TRUE(std::holds_alternative<SyncFailed>(*served_)) << sync_outcome_debug(*served_);
  EXPECT_TRUE(empty_dir(scratch_a()));
  EXPECT_TRUE(empty_dir(scratch_b()));
}

// B's data home is a 10 MB disk of its own and A's context holds a 4 MiB
// file that does not compress: bundle, pack and check-out do not fit
// together, so the received bundle must go before the branch is checked out.
class SmallDiskExchange : public SyncExchange {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(tmp_.path() / "b");
    if (::mount("tmpfs", (tmp_.path() / "b").c_str(), "tmpfs", 0, "size=10m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs could be mounted here";
    mounted_ = true;
    SyncExchange::SetUp();
  }
  void TearDown() override {
    SyncExchange::TearDown();
    if (mounted_) ::umount2((tmp_.path() / "b").c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(SmallDiskExchange, TheBundleGoesBeforeTheCheckOutSoAContextNearHalfTheDiskArrives) {
  std::string big(4 << 20, '\0');
  std::mt19937_64 gen(7);
  for (char& c : big) c = static_cast<char>(gen());
  put(*a_, "scout", "big.bin", big);
  auto pulled = pull({"a-scout"}, 11);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->outcomes.size(), 1u);
  EXPECT_TRUE(pulled->outcomes[0].created);
  EXPECT_EQ(kyt::testing::read_file(b_->root / "agents" / "scout" / "big.bin"), big);
  EXPECT_TRUE(empty_dir(scratch_b()));
}

TEST(SyncLeftovers, ABrainStartSweepsSyncFilesAndHalfWrittenPacksOnly) {
  kyt::testing::TempDir tmp;
  const fs::path net = tmp.path() / "net", pump = tmp.path() / "pump";
  const context::ContextStore store{tmp.path() / "seed.git", tmp.path()};
  const fs::path pack = store.seed / "objects" / "pack";
  const std::vector<fs::path> gone{net / "serve-pull-3.bundle", net / "serve-pull-3.bundle.lock",
                                   net / "serve-pull-4-9.bundle", pump / "recv-pull-5.bundle",
                                   pack / "tmp_pack_Ab12Cd", pack / "tmp_idx_Ab12Cd", pack / "tmp_rev_Ab12Cd"};
  const std::vector<fs::path> kept{net / "pull-6.artifact", net / "xfer-progress" / "t.recv.json",
                                   pump / "serve-pull-7.bundle", pack / "pack-1.pack", pack / "pack-1.idx"};
  for (const fs::path& p : gone) kyt::testing::write_file(p, "x");
  for (const fs::path& p : kept) kyt::testing::write_file(p, "x");
  sweep_sync_leftovers(net, pump, store);
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(SyncScratchNames, FirstServeTakesThePlainNameAndASecondAddsItsStream) {
  kyt::testing::TempDir tmp;
  EXPECT_EQ(sync_id_of(7), "pull-7");
  auto first = claim_serve_bundle(tmp.path(), "pull-7", 11);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "serve-pull-7.bundle");
  auto second = claim_serve_bundle(tmp.path(), "pull-7", 12);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "serve-pull-7-12.bundle");
  EXPECT_EQ(recv_bundle_path(tmp.path(), "pull-7").filename(), "recv-pull-7.bundle");
  EXPECT_EQ(recv_bundle_path(tmp.path(), "pull:\xC3\xA9").filename(), "recv-pull__.bundle");
}

}  // namespace
}  // namespace kyt::brain
