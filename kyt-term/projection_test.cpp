/*
 * Checks the fold from source items to turns, the window rules, argument truncation and the
 * reading of lines into records. Small builders make the source items, and the tests compare whole
 * turns or entries with expected values, so a stray sequence number or time stamp fails them too.
 * Windowing is tested both directly on hand-made turns and through project_digest, because the
 * projection also changes the last turn. The line tests cover accepted shapes as well as the
 * reason given for a refusal.
 */
#include "kyt-term/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt::term {
namespace {

using proto::DigestAgent;
using proto::DigestBoundary;
using proto::DigestContext;
using proto::DigestEntry;
using proto::DigestToolSprint;
using proto::ToolUse;
using proto::Turn;

DigestSourceItem input(std::string text, std::uint64_t seq) {
  return DigestSourceRecord{{DigestRole::Input, std::move(text), std::nullopt, std::nullopt}, seq};
}
DigestSourceItem agent(std::string text, std::uint64_t seq, std::optional<std::string> ts = std::nullopt) {
  return DigestSourceRecord{{DigestRole::Agent, std::move(text), std::nullopt, std::move(ts)}, seq};
}
// The time stamp is derived from seq, so a test can tell which tool's stamp a merged sprint kept.
DigestSourceItem tool(std::string name, std::uint64_t seq, std::string arg = "") {
  return DigestSourceRecord{{DigestRole::Tool, "", ToolRef{std::move(name), std::move(arg)}, "t" + std::to_string(seq)},
                            seq};
}
DigestSourceItem boundary(std::string kind) { return DigestSourceBoundary{std::move(kind), "when"}; }

// The argument limit of 25 is longer than any argument the tests fold, so truncation does not
// affect the expected turns.
DigestSettings no_window(bool collapse = true) { return {kNoTurnWindow, 25, collapse}; }

TEST(DigestProjection, TurnsSprintsAndTheLastPartialTurn) {
  const std::vector<DigestSourceItem> items = {agent("a", 0), input("q", 1), agent("b", 2), tool("t1", 3),
                                               tool("t2", 4)};
  auto turns = project_digest(items, no_window());
  ASSERT_EQ(turns.size(), 2u);
  // The agent text before the first input forms a turn of its own without an input. It keeps seq 0
  // because only the last turn loses its numbers.
  EXPECT_EQ(turns[0], (Turn{std::nullopt, {DigestAgent{"a", 0, std::nullopt}}, std::nullopt, false}));
  // As the last turn, this one is partial and has no sequence numbers, yet time stamps stay: the
  // sprint shows "t4", from the second of its two tools.
  EXPECT_EQ(turns[1], (Turn{"q",
                            {DigestAgent{"b", std::nullopt, std::nullopt},
                             DigestToolSprint{{{"t1", ""}, {"t2", ""}}, std::nullopt, "t4"}},
                            std::nullopt,
                            true}));

  // With collapsing off, each tool gets its own sprint, so the agent entry is followed by two more
  // entries.
  auto separate = project_digest(items, no_window(false));
  ASSERT_EQ(separate[1].entries.size(), 3u);
  EXPECT_EQ(std::get<DigestToolSprint>(separate[1].entries[1]).tools, (std::vector<ToolUse>{{"t1", ""}}));
  EXPECT_EQ(std::get<DigestToolSprint>(separate[1].entries[2]).tools, (std::vector<ToolUse>{{"t2", ""}}));
}

TEST(DigestProjection, ItemsThatSplitOrSkip) {
  // An agent entry between tools splits the sprint; empty agent text and a
  // tool record without a tool are skipped; a context note joins the turn.
  std::vector<DigestSourceItem> items = {
      input("q", 1), tool("t1", 2), agent("", 3), agent("mid", 4), tool("t2", 5),
      DigestSourceRecord{{DigestRole::Tool, "", std::nullopt, std::nullopt}, 6},
      ContextRecord{"file", "body", std::nullopt}};
  auto turns = project_digest(items, no_window());
  ASSERT_EQ(turns.size(), 1u);
  const auto& e = turns[0].entries;
  // Seven items give four entries: the input fills the turn's own field and two records are
  // skipped.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<DigestToolSprint>(e[0]));
  EXPECT_EQ(e[1], DigestEntry(DigestAgent{"mid", std::nullopt, std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<DigestToolSprint>(e[2]));
  EXPECT_EQ(e[3], DigestEntry(DigestContext{"file", "body", std::nullopt}));
}

TEST(DigestProjection, BoundariesAndWindows) {
  auto turns = project_digest({input("one", 1), boundary("resume"), input("two", 2)}, no_window());
  // The boundary closes the first turn and stands as a turn of its own, so the second input starts
  // a third.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[1], (Turn{std::nullopt, {DigestBoundary{"resume", "when"}}, std::nullopt, false}));

  // Leading boundary-only turns go after windowing.
  auto lead = project_digest({boundary("boot"), boundary("resume"), agent("x", 1)}, no_window());
  // Both boundary turns go, and the agent's turn stays although it has no input.
  ASSERT_EQ(lead.size(), 1u);
  EXPECT_FALSE(lead[0].input);

  // window 2 over I1, X, I2, Y, I3 keeps X, I2, Y, I3; X goes too when it
  // holds only boundaries.
  auto turns_with_x = [](DigestEntry x) {
    return std::vector<Turn>{Turn{"i1", {}, 1, false}, Turn{std::nullopt, {x}, {}, false},
                             Turn{"i2", {}, 3, false}, Turn{std::nullopt, {DigestAgent{"y", 4, {}}}, {}, false},
                             Turn{"i3", {}, 5, false}};
  };
  auto kept = turns_with_x(DigestAgent{"x", 2, {}});
  apply_turn_window(kept, 2);
  // Counting back, i3 and i2 fill the window and i1 exceeds it, so only the first turn is erased;
  // the input-less turn behind it becomes the front.
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_FALSE(kept[0].input);
  EXPECT_EQ(kept[1].input, "i2");
  auto kept_b = turns_with_x(DigestBoundary{"b", {}});
  apply_turn_window(kept_b, 2);
  // The same cut leaves the boundary turn at the front, where the second step removes it, so three
  // turns remain.
  ASSERT_EQ(kept_b.size(), 3u);
  EXPECT_EQ(kept_b[0].input, "i2");

  // The same through the projection: a boundary turn and an input-less turn
  // after it survive a window that keeps the inputs around them.
  auto projected = project_digest({input("i1", 1), input("i2", 2), boundary("resume"), agent("x", 3),
                                   input("i3", 4)},
                                  {2, 25, true});
  // Of the five turns folded, only i1 falls outside the window. The boundary turn is not at the
  // front, so it stays.
  ASSERT_EQ(projected.size(), 4u);
  EXPECT_EQ(projected[0].input, "i2");
  EXPECT_TRUE(projected[3].partial);

  // window 0 keeps only the input-less turns after the last input.
  std::vector<Turn> w0 = {Turn{"a", {}, 1, false}, Turn{std::nullopt, {DigestAgent{"z", 2, {}}}, {}, false},
                          Turn{"b", {}, 3, false}, Turn{std::nullopt, {DigestAgent{"w", 4, {}}}, {}, false}};
  apply_turn_window(w0, 0);
  // The first input met from the end, "b", already exceeds a window of 0 and is erased with all
  // before it.
  ASSERT_EQ(w0.size(), 1u);
  EXPECT_EQ(w0[0].entries[0], DigestEntry(DigestAgent{"w", 4, {}}));
}

TEST(DigestProjection, PlainRecords) {
  std::vector<DigestRecord> recs = {
      {DigestRole::Input, "q1", std::nullopt, "ts"},    {DigestRole::Tool, "", ToolRef{"a", "  x  "}, "ts"},
      {DigestRole::Tool, "", ToolRef{"b", ""}, "ts2"},  {DigestRole::Input, "q2", std::nullopt, std::nullopt},
      {DigestRole::Agent, "done", std::nullopt, "ts3"},
  };
  auto turns = project_record_digest(recs, no_window());
  ASSERT_EQ(turns.size(), 2u);
  // The stamps in the records do not reach the turns, the argument is trimmed of its outer spaces,
  // and the two tools share one sprint.
  EXPECT_EQ(turns[0], (Turn{"q1", {DigestToolSprint{{{"a", "x"}, {"b", ""}}, {}, {}}}, {}, false}));
  EXPECT_EQ(turns[1], (Turn{"q2", {DigestAgent{"done", {}, {}}}, {}, false}));
  // Here the window counts turns rather than inputs: two were folded, so the first is erased.
  auto last_one = project_record_digest(recs, {1, 25, true});
  ASSERT_EQ(last_one.size(), 1u);
  EXPECT_EQ(last_one[0].input, "q2");
}

TEST(DigestProjection, TruncateArg) {
  EXPECT_EQ(truncate_arg(std::string(130, 'a'), 120), std::string(120, 'a') + "\u2026");
  // A text of exactly the limit comes back unchanged; the mark is added only when a further
  // character exists.
  EXPECT_EQ(truncate_arg(std::string(120, 'a'), 120), std::string(120, 'a'));
  EXPECT_EQ(truncate_arg("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9\u2026");  // characters, not bytes
  // With limit 0 the first character already triggers the cut, leaving the mark alone, whereas an
  // empty text has no character to trigger it.
  EXPECT_EQ(truncate_arg("x", 0), "\u2026");
  EXPECT_EQ(truncate_arg("", 0), "");
}

TEST(DigestRecords, ParseLines) {
  // Unknown keys are ignored, a null ts reads as absent, and spaces after the object are accepted.
  auto ok = parse_digest_record(R"({"role":"tool","tool":{"name":"Read","arg":"a.txt"},"extra":1,"ts":null}  )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (DigestRecord{DigestRole::Tool, "", ToolRef{"Read", "a.txt"}, std::nullopt}));

  // A null tool passes the JSON reader and is refused by the role check afterwards, as is a
  // missing one, hence the different error text.
  auto null_tool = parse_digest_record(R"({"role":"tool","tool":null})");
  ASSERT_FALSE(null_tool);
  EXPECT_EQ(null_tool.error().text(), "role \"tool\" without a `tool` object");
  EXPECT_FALSE(check_digest_record(R"({"role":"tool"})"));

  auto not_json = parse_digest_record("hello");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), DigestRecordError::Kind::NotAContractRecord);
  EXPECT_TRUE(not_json.error().text().starts_with("not a valid contract record: ")) << not_json.error().text();
  // The reader's own message, with its position in the line, must survive inside the error text.
  EXPECT_NE(not_json.error().text().find("line 1 column"), std::string::npos);

  // An unknown role is refused by the reader itself, so it has the same kind as text that is not
  // JSON.
  EXPECT_EQ(parse_digest_record(R"({"role":"boss"})").error().kind(), DigestRecordError::Kind::NotAContractRecord);
  EXPECT_EQ(check_digest_record(R"({"role":"agent","text":"hi"})")->text, "hi");
}

TEST(DigestRecords, ContextLines) {
  EXPECT_EQ(parse_context_record(R"({"context_kind":"file","body":"b","ts":"t"})"),
            (ContextRecord{"file", "b", "t"}));
  // Only context_kind is required: a missing body reads as empty and a missing ts as none.
  EXPECT_EQ(parse_context_record(R"({"context_kind":"k"})"), (ContextRecord{"k", "", std::nullopt}));
  // The key spelt with an escape is the same key.
  EXPECT_EQ(parse_context_record(R"({"context\u005fkind":"k"})"), (ContextRecord{"k", "", std::nullopt}));
  // These three lines hold neither the key's text nor an escape, so they are turned away before
  // the JSON parse.
  EXPECT_FALSE(parse_context_record(R"({"role":"agent"})"));
  EXPECT_FALSE(parse_context_record("[1]"));
  EXPECT_FALSE(parse_context_record("nope"));
  // A context_kind with a bad shape is no context record, and then no
  // digest record either (it lacks a role).
  std::string bad = R"({"context_kind":"k","body":5})";
  // The line passes the text search and the key check, then fails when read as a ContextRecord
  // because body is a number.
  EXPECT_FALSE(parse_context_record(bad));
  auto as_digest = parse_digest_record(bad);
  ASSERT_FALSE(as_digest);
  EXPECT_NE(as_digest.error().text().find("missing field `role`"), std::string::npos) << as_digest.error().text();
}

}  // namespace
}  // namespace kyt::term
