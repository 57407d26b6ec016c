/*
 * Checks the listing row builders and filters against hand-built input, often comparing whole
 * results so that order and omissions count as well as values. Two helpers keep the cases short:
 * one makes a row from an id and status, the other reduces rows to their ids. The node test feeds
 * each step's result into the next, from registry to entries to states to online flags, so a
 * change in an early step can show up in the later expectations too.
 */
#include "kyt-cli/listing_helpers.h"

#include <gtest/gtest.h>

#include "kyt-cli/cli_output.h"

namespace kyt::cli {
namespace {

using S = EndpointStatus;

ListingRow listing(std::string id, S status, bool corrupt = false, std::string type = "ready_agent") {
  return ListingRow{std::move(id), std::move(type), "-", corrupt, status};
}

std::vector<std::string> ids(const std::vector<ListingRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(ListingHelpers, StatusWordsGlyphsAndTableRows) {
  struct Case {
    S status;
    std::string word;
    std::string glyph;
  };
  // Several statuses share a square and two share a colour, so the glyph is compared with its
  // escape: the colour is what tells Suspended from Online.
  const Case cases[] = {
      {S::Offline, "OFFLINE", "\x1b[90m\u25A2\x1b[0m"},
      {S::Suspended, "SUSPENDED", "\x1b[90m\u25A0\x1b[0m"},
      {S::Online, "ONLINE", "\x1b[32m\u25A0\x1b[0m"},
      {S::OnlineHarnessOnly, "ONLINE - HARNESS ONLY", "\x1b[93m\u25A2\x1b[0m"},
      {S::OnlineControlled, "ONLINE + CONTROLLED", "\x1b[34m\u25A0\x1b[0m"},
      {S::Unbound, "UNBOUND", "\x1b[31m\u25A0\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_word(c.status), c.word);
    EXPECT_EQ(for_person(status_glyph(c.status, true)), c.glyph);
  }
  EXPECT_EQ(status_glyph(S::Suspended, false), "\u25A0");

  // Row "b" is Online as well as corrupt, which shows that the corrupt flag outranks the status.
  const std::vector<ListingRow> rows{listing("a", S::OnlineHarnessOnly), listing("b", S::Online, true),
                                     listing("c", S::Unbound)};
  auto plain = endpoint_table_rows(rows, {std::nullopt, std::string("/p/")}, false);
  ASSERT_EQ(plain.size(), 2u);  // the pairing stops at the shorter list
  EXPECT_EQ(plain[0].status, "ONLINE - HARNESS ONLY");
  EXPECT_EQ(plain[0].status_width, 21u);
  EXPECT_EQ(plain[0].glyph, "\u25A2");
  EXPECT_EQ(plain[0].project, std::nullopt);
  // A corrupt row: the word CORRUPT, the Suspended glyph and colour.
  EXPECT_EQ(plain[1].status, "CORRUPT");
  EXPECT_EQ(plain[1].glyph, "\u25A0");
  EXPECT_EQ(plain[1].project, "/p/");
  auto colored_rows = endpoint_table_rows(rows, {std::nullopt, std::nullopt}, true);
  EXPECT_EQ(for_person(colored_rows[1].status), "\x1b[90mCORRUPT\x1b[0m");
  // The text now holds escapes, yet the width stays at the 7 letters of CORRUPT.
  EXPECT_EQ(colored_rows[1].status_width, 7u);
  EXPECT_EQ(colored_rows[0].status_width, 21u);
}

TEST(ListingHelpers, RowFilters) {
  // "Worker" and "workers" are near misses that must survive, as the type is matched exactly; the
  // empty slot is dropped in both calls.
  const std::vector<std::optional<ListingRow>> maybe{listing("w", S::Online, false, "worker"), std::nullopt,
                                                     listing("W", S::Online, false, "Worker"),
                                                     listing("ws", S::Online, false, "workers")};
  EXPECT_EQ(ids(skip_worker_rows(maybe, false)), (std::vector<std::string>{"W", "ws"}));
  EXPECT_EQ(ids(skip_worker_rows(maybe, true)), (std::vector<std::string>{"w", "W", "ws"}));

  const std::vector<ListingRow> rows{listing("s", S::Suspended), listing("c", S::Suspended, true),
                                     listing("o", S::Offline), listing("s2", S::Suspended)};
  std::size_t hidden = 0;
  EXPECT_EQ(ids(skip_suspended_rows(rows, false, hidden)), (std::vector<std::string>{"c", "o"}));
  EXPECT_EQ(hidden, 2u);
  EXPECT_EQ(skip_suspended_rows(rows, true, hidden).size(), 4u);
  // The second call starts from the 2 left by the first: showing all adds nothing and does not
  // reset the count.
  EXPECT_EQ(hidden, 2u);
}

TEST(ListingHelpers, AbbreviationsAttachmentAndPickerLines) {
  EXPECT_EQ(abbreviate_node_ids({"0123456789abcdef", "abc"}),
            (std::vector<std::string>{"01234567\u2026", "abc\u2026"}));

  store::AttachmentStore attachment;
  attachment.set_detached("off", true);
  const std::vector<std::string> subnets{"lab", "off"};
  EXPECT_EQ(subnet_attachment_rows(subnets, attachment, true),
            (std::vector<SubnetAttachmentRow>{{"lab", "attached"}, {"off", "detached"}}));
  EXPECT_EQ(subnet_attachment_rows(subnets, attachment, false),
            (std::vector<SubnetAttachmentRow>{{"lab", "no connection"}, {"off", "detached"}}));

  const auto lines = picker_tree_lines({{"claude", std::nullopt, false}, {"claude", "fast", true}}, 1);
  EXPECT_EQ(lines, (std::vector<ListItemLine>{{"  claude", false}, {"\u276F \u2514\u2500 claude:fast", true}}));
  EXPECT_TRUE(picker_tree_lines({}, 0).empty());
}

TEST(ListingHelpers, NodeReachabilityOfSubnetStatus) {
  proto::SubnetRegistry reg;
  auto inst = [](std::string node, proto::InstanceStatus st, std::optional<std::string> label = std::nullopt) {
    proto::Instance i;
    i.node = std::move(node);
    i.status = st;
    i.node_label = std::move(label);
    return i;
  };
  using IS = proto::InstanceStatus;
  // "stale" sits under both ids, once Active with a label and once Offline without, so its entry
  // must merge the two: 2 instances, 1 active, label "Box".
  reg.by_id["a"] = {inst("me", IS::Active), inst("fresh", IS::Dormant), inst("stale", IS::Active, "Box")};
  reg.by_id["b"] = {inst("gone", IS::Offline, "Old"), inst("stale", IS::Offline), inst("probe2", IS::Suspended),
                    inst("soon", IS::Active)};
  const auto entries = node_entries(reg);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[5].node, "stale");
  EXPECT_EQ(entries[5].label, "Box");
  EXPECT_EQ(entries[5].active, 1u);
  EXPECT_EQ(entries[5].not_offline, 1u);
  EXPECT_EQ(entries[5].instances, 2u);

  // Period 1000 ms: heard within 3000 ms counts as reachable; a time in the
  // future counts as now.
  const proto::LastHeard heard{{"fresh", 7000}, {"stale", 6999}, {"soon", 99999}};
  // At 10000, "fresh" is 3000 ms old and just inside the window, while "stale" at 3001 is outside
  // it. "gone" and "probe2" have no heard time; "gone" is Settled since its one instance is
  // Offline, and "probe2" needs a probe.
  const auto states = node_states(entries, "me", heard, 10000, 1000);
  std::vector<NodeState> got;
  for (const auto& s : states) got.push_back(s.state);
  // Node id order: fresh, gone, me, probe2, soon, stale.
  EXPECT_EQ(got, (std::vector<NodeState>{NodeState::Reachable, NodeState::Settled, NodeState::Reachable,
                                         NodeState::ToProbe, NodeState::Reachable, NodeState::ToProbe}));

  // node_entries makes an entry on meeting an instance, so one with none is built by hand. With no
  // Offline instance to go by, it must be probed and not count as Settled.
  std::vector<NodeEntry> lonely{NodeEntry{"ghost", std::nullopt, 0, 0, false, 0}};
  EXPECT_EQ(node_states(lonely, "me", {}, 5, 1).front().state, NodeState::ToProbe);

  // The single answer goes to "probe2", the first ToProbe row, and leaves none for "stale".
  const auto rows = merge_probe_answers(states, {true});
  std::vector<bool> online;
  for (const auto& r : rows) online.push_back(r.online);
  EXPECT_EQ(online, (std::vector<bool>{true, false, true, true, true, false}));  // answers ran out
}

TEST(ListingHelpers, DigestEntriesAfterCursor) {
  using proto::DigestAgent;
  using proto::DigestBoundary;
  using proto::DigestEntry;
  using proto::DigestToolSprint;
  const std::vector<DigestEntry> entries{DigestAgent{"a", 5, std::nullopt},     DigestAgent{"b", 6, std::nullopt},
                                         DigestBoundary{"clear", std::nullopt}, DigestToolSprint{{}, std::nullopt, {}},
                                         DigestToolSprint{{}, 9, {}},           DigestAgent{"c", std::nullopt, {}}};
  // Dropped are "a" at the cursor itself, the sprint without a number and "c", also without one;
  // the boundary has no number to test and stays.
  const auto kept = entries_after_cursor(entries, 5);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(std::get<DigestAgent>(kept[0]).text, "b");
  EXPECT_TRUE(std::holds_alternative<DigestBoundary>(kept[1]));
  EXPECT_EQ(std::get<DigestToolSprint>(kept[2]).seq, 9u);
}

}  // namespace
}  // namespace kyt::cli
