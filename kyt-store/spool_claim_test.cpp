// Claims of a listener on spool rows, and live copies settled against the
// copy their sender stored.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <map>
#include <thread>

#include "kyt-store/spool.h"
#include "kyt-store/time_texts.h"
#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

// A result that is the value `want` (and no error).
bool is(const StoreResult<bool>& r, bool want) { return r && *r == want; }

class SpoolClaim : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-spool-claim-"};
  fs::path folder = tmp / "ulkery" / "scout";

  std::vector<std::string> bodies(const std::vector<TakenRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.body);
    return out;
  }
};

TEST_F(SpoolClaim, ClaimedRowsAreNobodyElsesUntilShownOrGivenBack) {
  for (const char* b : {"one", "two", "three"}) ASSERT_TRUE(Spool::enqueue_default(folder, "x", b));
  auto first = Spool::claim_pending(folder, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(bodies(*first), (std::vector<std::string>{"one", "two", "three"}));
  // Claimed rows are still pending, but neither a second claim nor a take
  // hands them out again.
  EXPECT_EQ(Spool::pending_count(folder).value_or(-1), 3);
  EXPECT_EQ(bodies(*Spool::claim_pending(folder, {})), std::vector<std::string>{});
  auto taken = Spool::take_first_unstamped(folder);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);

  auto db = open_spool(folder);
  ASSERT_TRUE(db);
  ASSERT_TRUE(Spool::mark_taken(*db, (*first)[0].id, std::nullopt));
  ASSERT_TRUE(Spool::release_claims(folder, {(*first)[1].id, (*first)[2].id}));
  EXPECT_EQ(bodies(*Spool::claim_pending(folder, {})), (std::vector<std::string>{"two", "three"}));
}

// A row a live listener has claimed is out of reach of every take and
// every other claim (else it would be shown twice); the unclaimed row next
// to it is handed out, and the claimed one stays pending.
TEST_F(SpoolClaim, EveryTakeAndClaimLeavesClaimedRowsAlone) {
  using Bodies = std::vector<std::string>;
  auto of = [](const auto& r) -> Bodies {
    EXPECT_TRUE(r) << r.error().message();
    Bodies out;
    if (r)
      for (const auto& m : *r) out.push_back(m.body);
    return out;
  };
  auto first = [](const StoreResult<std::optional<TakenMessage>>& r) -> Bodies {
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? Bodies{(*r)->body} : Bodies{};
  };
  const TakerStamp stamp = TakerStamp::now(TakeLeg::HookPoll, std::nullopt, 1);
  struct Case {
    const char* name;
    std::function<Bodies(const fs::path&)> take;
  };
  const Case cases[] = {
      {"take_first", [&](const fs::path& f) { return first(Spool::take_first(f, stamp)); }},
      {"take_first_unstamped", [&](const fs::path& f) { return first(Spool::take_first_unstamped(f)); }},
      {"take_pending", [&](const fs::path& f) { return of(Spool::take_pending(f, stamp)); }},
      {"take_pending_locked", [&](const fs::path& f) { return of(Spool::take_pending_locked(f, false, stamp)); }},
      {"take_pending_locked_deferred", [&](const fs::path& f) { return of(Spool::take_pending_locked(f, true, stamp)); }},
      {"take_for_window_active", [&](const fs::path& f) { return of(Spool::take_for_window(f, true, stamp)); }},
      {"take_for_window_default", [&](const fs::path& f) { return of(Spool::take_for_window(f, false, stamp)); }},
      {"claim_pending", [&](const fs::path& f) { return of(Spool::claim_pending(f, {})); }},
      {"claim_for_window_active", [&](const fs::path& f) { return of(Spool::claim_for_window(f, true)); }},
      {"claim_for_window_default", [&](const fs::path& f) { return of(Spool::claim_for_window(f, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path spool = tmp / "ulkery" / c.name;
    ASSERT_TRUE(Spool::enqueue_default(spool, "x", "held"));
    auto held = Spool::claim_pending(spool, {});
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_EQ(bodies(*held), Bodies{"held"});
    ASSERT_TRUE(Spool::enqueue_default(spool, "x", "free"));

    EXPECT_EQ(c.take(spool), Bodies{"free"});
    // Given back, the claimed row is still there to hand out.
    ASSERT_TRUE(Spool::release_claims(spool, {(*held)[0].id}));
    EXPECT_EQ(bodies(*Spool::claim_pending(spool, {})), Bodies{"held"});
  }
}

// Listeners claim the same stored messages at once, each through its own
// connection: every message goes to exactly one of them (the pending rows
// are read and claimed in one transaction). Each round stores new rows;
// the claims of earlier rounds stay held.
TEST_F(SpoolClaim, ClaimersAtOnceNeverGetTheSameMessage) {
  constexpr int kRounds = 10;
  constexpr int kRows = 20;
  constexpr int kClaimers = 4;
  for (int round = 0; round < kRounds; ++round) {
    {
      auto db = open_spool(folder);
      ASSERT_TRUE(db);
      ASSERT_TRUE(with_immediate_transaction(*db, [&]() -> StoreResult<void> {
        for (int i = 0; i < kRows; ++i)
          if (auto n = Spool::insert(*db, "x", std::to_string(i), "default", "any", false); !n)
            return std::unexpected(n.error());
        return {};
      }));
    }
    std::barrier start(kClaimers);
    std::vector<TakenRow> got[kClaimers];
    auto claim = [&](int who) {
      start.arrive_and_wait();
      auto rows = Spool::claim_pending(folder, {});
      EXPECT_TRUE(rows) << rows.error().message();
      if (rows) got[who] = std::move(*rows);
    };
    std::vector<std::thread> claimers;
    for (int who = 0; who < kClaimers; ++who) claimers.emplace_back(claim, who);
    for (std::thread& t : claimers) t.join();
    std::map<std::int64_t, int> claims;
    for (const auto& rows : got)
      for (const TakenRow& row : rows) ++claims[row.id];
    EXPECT_EQ(claims.size(), static_cast<std::size_t>(kRows)) << "round " << round;
    for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << "row " << id << " claimed twice in round " << round;
  }
}

// The hook channel claims by delivery window, never idle_only; the deferred
// flag plays no part.
TEST_F(SpoolClaim, WindowClaimsFollowTheDeliveryWindow) {
  ASSERT_TRUE(Spool::enqueue_default(folder, "x", "plain"));
  ASSERT_TRUE(Spool::enqueue_active_only(folder, "x", "active"));
  ASSERT_TRUE(Spool::enqueue(folder, "x", "idle", "idle_only", "any", false));
  auto narrow = Spool::claim_for_window(folder, false);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(bodies(*narrow), std::vector<std::string>{"plain"});
  auto wide = Spool::claim_for_window(folder, true);
  ASSERT_TRUE(wide);
  EXPECT_EQ(bodies(*wide), std::vector<std::string>{"active"});
  // Given back, they come again; idle_only never does.
  ASSERT_TRUE(Spool::release_claims(folder, {(*narrow)[0].id, (*wide)[0].id}));
  EXPECT_EQ(bodies(*Spool::claim_for_window(folder, true)), (std::vector<std::string>{"plain", "active"}));
  EXPECT_EQ(Spool::pending_count(folder).value_or(-1), 3);
}

// The sender stores after giving up; the listener settles after printing.
// Whichever comes first, the message ends up shown once and stored zero
// times as pending.
TEST_F(SpoolClaim, ALiveCopyAndItsStoredCopyCountOnce) {
  // Stored first, then settled: the stored row is marked taken.
  EXPECT_TRUE(is(Spool::enqueue_after_live(folder, "x", "late", "default", "any", false, "100/200", 0), true));
  EXPECT_TRUE(is(Spool::settle_live_copy(folder, "100/200", std::nullopt), true));
  EXPECT_EQ(Spool::pending_count(folder).value_or(-1), 0);

  // Settled first: the sender finds the record and stores nothing.
  EXPECT_TRUE(is(Spool::settle_live_copy(folder, "100/201", std::nullopt), false));
  EXPECT_TRUE(is(Spool::enqueue_after_live(folder, "x", "printed", "default", "any", false, "100/201", 0), false));
  EXPECT_EQ(Spool::pending_count(folder).value_or(-1), 0);
  // The record is used up: the same reference later stores again.
  EXPECT_TRUE(is(Spool::enqueue_after_live(folder, "x", "again", "default", "any", false, "100/201", 0), true));

  // A claim leaves out the stored copy of a frame still being settled.
  EXPECT_EQ(bodies(*Spool::claim_pending(folder, {"100/201"})), std::vector<std::string>{});
  EXPECT_EQ(bodies(*Spool::claim_pending(folder, {})), std::vector<std::string>{"again"});

  // A record older than the sender's connection is an earlier connection's
  // of the same ports: it neither answers for this message nor outlives it.
  EXPECT_TRUE(is(Spool::settle_live_copy(folder, "100/202", std::nullopt), false));
  const auto later = static_cast<std::int64_t>(unix_millis_now()) + 1000;
  EXPECT_TRUE(is(Spool::enqueue_after_live(folder, "x", "reused", "default", "any", false, "100/202", later), true));
  EXPECT_TRUE(is(Spool::enqueue_after_live(folder, "x", "third", "default", "any", false, "100/202", 0), true));

  EXPECT_EQ(bodies(*Spool::claim_pending(folder, {})), (std::vector<std::string>{"reused", "third"}));
}

}  // namespace
}  // namespace kyt::store
