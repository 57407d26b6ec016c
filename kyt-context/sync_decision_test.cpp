/*
 * Runs decide_file over one table of rows, each holding both sides' text, the merge-base versions,
 * the two copy flags and the move expected. The rows own their strings, and the loop lends them to
 * FileSides as views for the length of one call. Texts built by doc carry a route header with a
 * version vector, while the plain ones compare as empty vectors, so a row's outcome can be traced
 * to either the bases or the vectors.
 */
#include "kyt-context/sync_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kyt-store/route_header.h"

namespace kyt::context {
namespace {

// The header is rendered first because decide_file gets the vector by parsing it back out of the
// file's text.
std::string doc(const store::RouteVector& vector, std::string_view body) {
  return store::RouteHeader{store::RouteSource::Direct, 1, std::nullopt, vector}.render() + "\n" + std::string(body);
}

using Text = std::optional<std::string>;

struct Case {
  const char* what;
  // nullopt stands for an absent file, which differs from a file with empty text.
  Text ours, theirs;
  std::vector<Text> bases;  // empty: no shared history
  FileMove move;
  // The defaults let a row leave the flags off; a single trailing true sets copy_here alone.
  bool copy_here = false, copy_there = false;
};

TEST(SyncDecision, HistoryDecidesOneSidedChangesAndVectorsOnlyTwoSidedOnes) {
  const Text v1 = "role v1\n", v2 = "role v2\n", v3 = "role v3\n";
  // x2 is newer than x1 because both count the same key; y1 counts another key, so neither it nor
  // x1 is newer.
  const Text x1 = doc({{"x", 1}}, "x1\n"), x2 = doc({{"x", 2}}, "x2\n"), y1 = doc({{"y", 1}}, "y1\n");
  // With bases {v1, v2}, ours v1 and theirs v2, both sides match a base, so neither counts as
  // changed and the empty vectors tie: a conflict, or KeepOurs once the copy is here.
  const std::vector<Case> cases = {
      {"same bytes", v1, v1, {v1}, FileMove::Nothing},
      {"only the peer changed, no headers", v1, v2, {v1}, FileMove::TakeTheirs},
      {"only we changed, no headers", v2, v1, {v1}, FileMove::KeepOurs},
      {"only the peer changed, its vector older", x2, *x1 + "edit\n", {x2}, FileMove::TakeTheirs},
      {"only we changed, our vector older", *x1 + "edit\n", x2, {x2}, FileMove::KeepOurs},
      {"the peer added the file", std::nullopt, v1, {std::nullopt}, FileMove::TakeTheirs},
      {"we added the file", v1, std::nullopt, {std::nullopt}, FileMove::KeepOurs},
      {"the peer removed the file", v1, std::nullopt, {v1}, FileMove::TakeTheirs},
      {"we removed the file", std::nullopt, v1, {v1}, FileMove::KeepOurs},
      // A removal against an edit: the edit stays on both ends.
      {"we removed it, the peer changed it", std::nullopt, v2, {v1}, FileMove::TakeTheirs},
      {"we changed it, the peer removed it", v2, std::nullopt, {v1}, FileMove::KeepOurs},
      {"both changed, no headers", v2, v3, {v1}, FileMove::Conflict},
      {"both changed, peer newer", x1, x2, {v1}, FileMove::TakeTheirs},
      {"both changed, ours newer", x2, x1, {v1}, FileMove::KeepOurs},
      {"both changed, concurrent", x1, y1, {v1}, FileMove::Conflict},
      {"no shared history, empty vectors", v1, v2, {}, FileMove::Conflict},
      {"no shared history, peer newer", x1, x2, {}, FileMove::TakeTheirs},
      {"no shared history, only here, no header", v1, std::nullopt, {}, FileMove::Conflict},
      {"no shared history, only here, with header", x1, std::nullopt, {}, FileMove::KeepOurs},
      {"conflict already recorded here", v2, v3, {v1}, FileMove::KeepOurs, true},
      // Each end kept its own and filed the other's: both settle on the
      // smaller bytes (v2 < v3).
      {"conflict recorded on both ends, ours smaller", v2, v3, {v1}, FileMove::KeepOurs, true, true},
      {"conflict recorded on both ends, theirs smaller", v3, v2, {v1}, FileMove::TakeTheirs, true, true},
      // Merges made at once on both ends leave two bases, one per end's
      // version: the end still holding its base version changed nothing.
      {"two bases, only the peer changed since", v2, v3, {v1, v2}, FileMove::TakeTheirs},
      {"two bases, each holds one of them", v1, v2, {v1, v2}, FileMove::Conflict},
      {"two bases, each holds one of them, resolved here", v1, v2, {v1, v2}, FileMove::KeepOurs, true},
  };
  for (const Case& c : cases) {
    // FileSides takes a span of optional views, so the row's strings need this second vector; it
    // must outlive the decide_file call.
    std::vector<std::optional<std::string_view>> bases(c.bases.begin(), c.bases.end());
    FileSides sides{.ours = c.ours, .theirs = c.theirs, .bases = bases};
    sides.copy_of_theirs_here = c.copy_here;
    sides.copy_of_ours_there = c.copy_there;
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's text tells which one
    // failed.
    EXPECT_EQ(decide_file(sides), c.move) << c.what;
  }
}

}  // namespace
}  // namespace kyt::context
