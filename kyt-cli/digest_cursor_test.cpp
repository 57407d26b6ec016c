#include "kyt-cli/digest_cursor.h"

#include <gtest/gtest.h>

#include "kyt-json/json_codec.h"

namespace kyt::cli {
namespace {

using proto::Digest;
using proto::DigestAgent;
using proto::DigestBoundary;
using proto::DigestContext;
using proto::DigestToolSprint;
using proto::Turn;

DigestAgent agent(std::string text, std::optional<std::uint64_t> seq) { return DigestAgent{std::move(text), seq, {}}; }
DigestToolSprint sprint(std::optional<std::uint64_t> seq) { return DigestToolSprint{{{"Read", "a"}}, seq, {}}; }

// Turn 1 (seq 5..7), turn 2 (seq 8..10, a boundary and a context note), and
// a partial turn 3 (seq 11).
Digest window() {
  Digest d;
  d.turns.push_back(Turn{"first", {agent("a", 6), sprint(7)}, 5, false});
  d.turns.push_back(Turn{"second", {DigestBoundary{"clear", {}}, agent("b", 9), DigestContext{"note", "n", {}},
                                    sprint(10)},
                         8, false});
  d.turns.push_back(Turn{"third", {agent("c", 11)}, 11, true});
  return d;
}

template <class T>
std::string text(const T& x) {
  return json::to_string(x);
}

TEST(DigestCursor, CutsByTurnAndEntry) {
  const Digest d = window();
  ASSERT_EQ(lowest_seq(d), 5u);

  // At or above the lowest: only what is newer, partial turns whole.
  DigestCut mid = cut_digest_after(d, 8);
  EXPECT_FALSE(mid.predates);
  Digest want;
  want.turns.push_back(Turn{"second", {DigestBoundary{"clear", {}}, agent("b", 9), DigestContext{"note", "n", {}},
                                       sprint(10)},
                            8, false});
  want.turns.push_back(d.turns[2]);
  EXPECT_EQ(text(mid.digest), text(want));

  // A newer input alone keeps its turn, without the older entries.
  Digest input_only;
  input_only.turns.push_back(Turn{"x", {agent("old", 3)}, 9, false});
  input_only.turns.push_back(Turn{"y", {agent("older", 2)}, 1, false});
  const DigestCut kept = cut_digest_after(input_only, 4);
  ASSERT_EQ(kept.digest.turns.size(), 1u);
  EXPECT_EQ(kept.digest.turns[0].input, "x");
  EXPECT_TRUE(kept.digest.turns[0].entries.empty());

  // The highest seq leaves only the partial turn, shown whole.
  const DigestCut top = cut_digest_after(d, 11);
  ASSERT_EQ(top.digest.turns.size(), 1u);
  EXPECT_EQ(text(top.digest.turns[0]), text(d.turns[2]));
}

TEST(DigestCursor, CursorBeforeTheWindowGivesAllOfItMarked) {
  const Digest d = window();
  const DigestCut all = cut_digest_after(d, 0);
  EXPECT_TRUE(all.predates);
  EXPECT_EQ(all.digest, d);
  EXPECT_FALSE(cut_digest_after(d, 5).predates);  // equal to the lowest is not before it
}

TEST(DigestCursor, WindowWithoutSeqsNeverPredatesAndDropsSettledTurns) {
  Digest d;
  d.turns.push_back(Turn{"a", {agent("x", std::nullopt), DigestBoundary{"compact", {}}}, std::nullopt, false});
  d.turns.push_back(Turn{"b", {agent("y", std::nullopt)}, std::nullopt, true});
  EXPECT_EQ(lowest_seq(d), std::nullopt);
  const DigestCut cut = cut_digest_after(d, 0);
  EXPECT_FALSE(cut.predates);
  ASSERT_EQ(cut.digest.turns.size(), 1u);
  EXPECT_EQ(cut.digest.turns[0].input, "b");
}

}  // namespace
}  // namespace kyt::cli
