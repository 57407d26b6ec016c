/*
 * Tests how events are cut into parts and how context blocks are read. A fixed clock value makes
 * the part id predictable. read_part takes a produced line apart again, and check_parts uses it to
 * confirm the numbering, the shared id, the size limit and that the pieces join to the original
 * body; individual tests then add exact sizes at the edges of the budgets. The expected sizes
 * repeat the overheads of 55 and 56 bytes and the minimum of 32 from chunk.cpp, so they have to
 * change together.
 */
#include "kyt-proto/chunk.h"

#include <gtest/gtest.h>

#include <string>

#include "kyt-codec/utf8.h"
#include "kyt-proto/event_markup.h"

namespace kyt::proto {
namespace {

using namespace std::chrono;

// Building the time point straight from nanoseconds compiles only where the system clock's own
// duration is that fine, as in libstdc++.
const system_clock::time_point kNow{nanoseconds(1)};  // id 7f4a7c15

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct Part {
  std::size_t k = 0, n = 0;
  std::string id, attrs, piece;
};

// Reads one <EVENT-PART …> line back into its fields.
Part read_part(const std::string& line) {
  Part p;
  const std::string head = "<EVENT-PART seq=\"";
  const std::string tail = "</EVENT-PART>";
  EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  // Looks for the slash only after the fixed head, then for the quote that ends the sequence
  // numbers; the positions of the id and attributes are counted from that quote.
  std::size_t slash = line.find('/', head.size());
  std::size_t quote = line.find('"', slash);
  p.k = std::stoul(line.substr(head.size(), slash - head.size()));
  p.n = std::stoul(line.substr(slash + 1, quote - slash - 1));
  EXPECT_EQ(line.substr(quote, 6), "\" id=\"") << line;
  p.id = line.substr(quote + 6, 8);
  // Skips the 6 bytes of the separator, the 8 id digits and the closing quote. This index holds
  // ">" when there are no attributes and a blank when there are.
  std::size_t after_id = quote + 6 + 8 + 1;
  std::size_t gt = line.find('>', after_id);
  if (gt > after_id) p.attrs = line.substr(after_id + 1, gt - after_id - 1);
  p.piece = line.substr(gt + 1, line.size() - gt - 1 - tail.size());
  return p;
}

// Checks the parts of `event` against every rule a reader relies on and
// returns them.
std::vector<Part> check_parts(const std::string& event, std::size_t limit,
                              const std::vector<std::string>& lines) {
  std::vector<Part> parts;
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), limit) << line;
    parts.push_back(read_part(line));
    const Part& p = parts.back();
    EXPECT_EQ(p.k, parts.size());
    EXPECT_EQ(p.n, lines.size());
    EXPECT_EQ(p.id, parts.front().id);
    EXPECT_TRUE(utf8_valid(p.piece)) << "piece splits a character: " << line;
    joined += p.piece;
  }
  std::size_t gt = event.find('>');
  // The 8 is the length of "</EVENT>"; the expected body lies between the first ">" and that
  // closing tag.
  EXPECT_EQ(joined, event.substr(gt + 1, event.size() - gt - 1 - 8));
  return parts;
}

TEST(ChunkEvent, SplitsOnlyWhatIsLongerThanTheLimit) {
  std::string prefix = render_msg_event("a1", "");
  // Rendering an empty body first gives the size of the wrapper, and each "x" adds one byte, so
  // the event lands exactly on the limit. The next one is a single byte longer and must be cut.
  std::string exact = render_msg_event("a1", repeat("x", 400 - prefix.size()));
  ASSERT_EQ(exact.size(), 400u);
  EXPECT_EQ(chunk_event(exact, 400, kNow), std::vector<std::string>{exact});
  std::string longer = render_msg_event("a1", repeat("x", 401 - prefix.size()));
  auto lines = chunk_event(longer, 400, kNow);
  EXPECT_EQ(lines.size(), 2u);
  check_parts(longer, 400, lines);
}

TEST(ChunkEvent, FirstPartCarriesTheAttributesOthersOnlySeqAndId) {
  std::string event = render_msg_event("a1", repeat("0123456789", 80));
  auto lines = chunk_event(event, 400, kNow);
  // The 800-byte body divides into 324, 345 and 131 bytes.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[0].starts_with("<EVENT-PART seq=\"1/3\" id=\"7f4a7c15\" type=\"msg\" from=\"a1\">0123"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("<EVENT-PART seq=\"2/3\" id=\"7f4a7c15\">")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("<EVENT-PART seq=\"3/3\" id=\"7f4a7c15\">")) << lines[2];
  auto parts = check_parts(event, 400, lines);
  // First budget 400 - 56 - attributes, later budget 345.
  EXPECT_EQ(parts[0].piece.size(), 344 - std::string("type=\"msg\" from=\"a1\"").size());
  EXPECT_EQ(parts[1].piece.size(), 345u);
}

TEST(ChunkEvent, EventWithoutAttributesUsesTheShortFormThroughout) {
  std::string event = "<EVENT>" + repeat("b", 1000) + "</EVENT>";
  auto lines = chunk_event(event, 400, kNow);
  auto parts = check_parts(event, 400, lines);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) EXPECT_EQ(p.attrs, "");
  // The byte for the blank before the attributes is deducted even when there are none, so the
  // first piece has 344 bytes, not 345; the 1000 bytes split into 344, 345 and 311.
  EXPECT_EQ(parts[0].piece.size(), 344u);
}

TEST(ChunkEvent, AttributeTextDecidesWhetherTheFirstBudgetSuffices) {
  // 312 bytes of attribute text leave the first piece 32 bytes; 313 leave 31.
  for (std::size_t attr_len : {312u, 313u}) {
    // The fixed text around the repeated "v" is 13 bytes long, including the closing quote.
    std::string attrs = "type=\"t\" v=\"" + repeat("v", attr_len - 13) + "\"";
    ASSERT_EQ(attrs.size(), attr_len);
    // The extra blanks around the attributes must be trimmed before the budget is worked out. If
    // they were counted, the 312-byte case would fall below 32 and come back uncut.
    std::string event = "<EVENT  " + attrs + " >" + repeat("b", 300) + "</EVENT>";
    auto lines = chunk_event(event, 400, kNow);
    if (attr_len == 312) {
      auto parts = check_parts(event, 400, lines);
      EXPECT_EQ(parts[0].attrs, attrs);  // trimmed
      EXPECT_EQ(parts[0].piece.size(), 32u);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{event});
    }
  }
}

TEST(ChunkEvent, LeavesOtherTextAndSmallLimitsAlone) {
  const std::string body = repeat("z", 500);
  // Each entry fails one check on the shape: no tag, another tag name, a missing closing tag, or
  // text before or after the element. A tab does not end the tag name, only a blank does. In the
  // last entry the first ">" is the one that ends the closing tag, so nothing is left behind it to
  // hold a body.
  const std::string unchanged[] = {
      body,
      "<EVENT-PART seq=\"1/2\" id=\"00000000\">" + body + "</EVENT-PART>",
      "<EVENTS type=\"a\">" + body + "</EVENT>",
      "<NOTE type=\"a\">" + body + "</EVENT>",
      "<EVENT type=\"a\">" + body,
      "<EVENT type=\"a\">" + body + "</EVENT> ",
      " <EVENT type=\"a\">" + body + "</EVENT>",
      "<EVENT\ttype=\"a\">" + body + "</EVENT>",
      "<EVENT type=\"a\"" + body + "</EVENT>",
  };
  for (const auto& text : unchanged) {
    EXPECT_EQ(chunk_event(text, 400, kNow), std::vector<std::string>{text}) << text.substr(0, 20);
  }
  std::string event = render_msg_event("a1", body);
  EXPECT_EQ(chunk_event(event, 80, kNow), std::vector<std::string>{event});  // later budget 25
  EXPECT_EQ(chunk_event(event, 0, kNow), std::vector<std::string>{event});
  // The first budget, limit - 56 - attributes, reaches 32 at this limit.
  const std::size_t edge = 56 + std::string("type=\"msg\" from=\"a1\"").size() + 32;
  EXPECT_EQ(chunk_event(event, edge - 1, kNow), std::vector<std::string>{event});
  check_parts(event, edge, chunk_event(event, edge, kNow));
}

TEST(ChunkEvent, CutsOnlyBetweenCharacters) {
  // Each body is longer than the largest limit below, so it is cut at all three. The mixed one
  // starts with a single byte to shift the characters off even offsets.
  const std::string bodies[] = {
      repeat("\u00e9", 700),      // 2 bytes
      repeat("\u65e5", 500),      // 3 bytes
      repeat("\U0001F600", 400),  // 4 bytes
      "a" + repeat("\u65e5\U0001F600\u00e9", 150),
      repeat("&amp;", 300),  // entities may be cut; the join is exact
      repeat("line<br>", 200),
  };
  for (std::size_t limit : {120u, 400u, 1000u}) {
    for (const auto& body : bodies) {
      std::string event = "<EVENT type=\"msg\" from=\"a1\">" + body + "</EVENT>";
      auto lines = chunk_event(event, limit, kNow);
      EXPECT_GT(lines.size(), 1u);
      auto parts = check_parts(event, limit, lines);
      // Leaves out the first piece, which also pays for the attributes, and the last, which holds
      // the remainder. A piece in between gives up at most 3 bytes, when a 4-byte character would
      // cross the cut.
      for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        EXPECT_GE(parts[i].piece.size(), limit - 55 - 3) << limit;
      }
    }
  }
}

TEST(ChunkEvent, EmptyBodyWithPaddedHeaderStillGivesOnePart) {
  // The padding alone takes the event over the limit. Once it is trimmed nothing is left to cut,
  // yet the event must still come out as a part.
  std::string event = "<EVENT type=\"t\"" + std::string(420, ' ') + "></EVENT>";
  auto lines = chunk_event(event, 400, kNow);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "<EVENT-PART seq=\"1/1\" id=\"7f4a7c15\" type=\"t\"></EVENT-PART>");
}

TEST(ChunkEvent, BytesThatAreNotUtf8AreRepairedBeforeCutting) {
  std::string event = "<EVENT type=\"m\">" + repeat("ab\xff", 300) + "</EVENT>";
  auto lines = chunk_event(event, 400, kNow);
  // The pieces are compared with the repaired event, since the raw bytes would not match the
  // joined text.
  check_parts(utf8_lossy(event), 400, lines);
}

TEST(ChunkEvent, IdComesFromTheLow32BitsOfTheNanosecondClock) {
  using TP = system_clock::time_point;
  EXPECT_EQ(event_part_id(TP{nanoseconds(0)}), "00000000");
  EXPECT_EQ(event_part_id(TP{nanoseconds(1)}), "7f4a7c15");
  EXPECT_EQ(event_part_id(TP{nanoseconds(2)}), "fe94f82a");
  // 2^32 + 1 has the same low half as 1 and so the same id. The largest low half acts as -1,
  // giving 2^32 - 0x7F4A7C15 = 0x80b583eb.
  EXPECT_EQ(event_part_id(TP{nanoseconds((1ll << 32) + 1)}), "7f4a7c15");
  EXPECT_EQ(event_part_id(TP{nanoseconds(0xFFFFFFFFll)}), "80b583eb");
  EXPECT_EQ(event_part_id(TP{nanoseconds(-5)}), "00000000");
}

// White space inside the block is trimmed, an empty block gives "" rather than nullopt, and the
// first of two blocks wins. The opening mark includes its ">", so "<ab>" does not match the tag
// "a".
TEST(ContextTiers, ExtractsTaggedBlocks) {
  EXPECT_EQ(extract_tagged_block("x <a>\n  inner \t</a> y", "a"), "inner");
  EXPECT_EQ(extract_tagged_block("<a></a>", "a"), "");
  EXPECT_EQ(extract_tagged_block("<a>one</a><a>two</a>", "a"), "one");
  EXPECT_EQ(extract_tagged_block("<a>open only", "a"), std::nullopt);
  EXPECT_EQ(extract_tagged_block("</a> before <a>after", "a"), std::nullopt);
  EXPECT_EQ(extract_tagged_block("<ab>x</ab>", "a"), std::nullopt);
}

TEST(ContextTiers, SplitsLiveAndProjectBlocks) {
  EXPECT_EQ(split_context_tiers("  just text\n"), (ContextTiers{"just text", std::nullopt}));
  // With only a project block the live tier stays empty; the whole-text fallback applies only when
  // both blocks are missing.
  EXPECT_EQ(split_context_tiers("<project-context> p </project-context>"),
            (ContextTiers{std::nullopt, "p"}));
  EXPECT_EQ(
      split_context_tiers("<live-context>L</live-context>\n<project-context>P</project-context>"),
      (ContextTiers{"L", "P"}));
  // An unclosed mark counts as no block, so the whole text becomes the live tier with the mark
  // still in it.
  EXPECT_EQ(split_context_tiers("<live-context>unclosed"),
            (ContextTiers{"<live-context>unclosed", std::nullopt}));
  EXPECT_EQ(split_context_tiers(""), (ContextTiers{"", std::nullopt}));
}

}  // namespace
}  // namespace kyt::proto
