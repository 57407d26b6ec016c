// The picker's screens drawn at 100 x 30, compared as text with the goldens
// in testdata/picker (KYT_UPDATE_GOLDENS=1 rewrites them), and the colours
// of the pieces that carry meaning.
#include "kyt-picker/picker_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test-support/run_process.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
namespace pc = picker_color;

// Goldens are looked up in the source tree, not the build folder, so a run that rewrites them
// changes the files kept beside the code. The name is given bare: "list_here" becomes
// kyt/testdata/picker/list_here.txt.
fs::path golden_path(const std::string& name) {
  return kyt::testing::kyt_source_dir() / "kyt" / "testdata" / "picker" / (name + ".txt");
}

// A fresh buffer for each call, so cells of an earlier screen cannot show through when a test
// draws one model several times. Rows run from 0 to 29 and columns from 0 to 99, which is where
// the fixed positions in the tests come from.
term::CellBuffer drawn(const PickerModel& m) {
  term::CellBuffer buf(100, 30);
  render_picker(buf, m);
  return buf;
}

void expect_golden(const std::string& name, const PickerModel& m) {
  const std::string text = drawn(m).text();
  const fs::path path = golden_path(name);
  // Only the exact value "1" rewrites. The temporary stream is closed at the end of its statement,
  // so the read below already sees the new bytes and the comparison then holds.
  if (const char* update = std::getenv("KYT_UPDATE_GOLDENS"); update != nullptr && std::string(update) == "1") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A golden that cannot be opened reads as an empty string, so a missing file fails as a
  // difference from the drawn text.
  std::ifstream in(path, std::ios::binary);
  const std::string golden(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, golden) << name;
}

// The first column at which `text` appears on row y, or -1.
int column_of(const term::CellBuffer& buf, std::uint16_t y, std::string_view text) {
  // find gives a byte offset, but the box-drawing border alone takes three bytes for one column.
  // Measuring the text before the match turns the offset into a column.
  const std::string row = buf.row_text(y);
  const auto at = row.find(text);
  if (at == std::string::npos) return -1;
  return static_cast<int>(term::text_width(row.substr(0, at)));
}

// The group text is what sets one remote node apart from another in these tests, as every remote
// entry gets the same node_id. A local entry shows LOCAL whatever its group and has an empty
// node_id.
PickerEntry entry(std::string id, std::string group, bool local, EntryRest rest) {
  PickerEntry e;
  e.id = std::move(id);
  e.group = group;
  e.node_display = local ? "LOCAL" : group;
  e.node_id = local ? "" : std::string(64, 'c');
  e.adapter = local ? "claude" : "codex";
  e.is_local = local;
  e.rest = rest;
  return e;
}

// Five entries that cover the cases the screens must tell apart: two projects both named "api", a
// project without a folder, a session time that does not parse, and local and remote controllers.
// The remote entries are given as bravo, alpha, bravo on purpose: an index in a test counts rows
// of the shown category, not places in this list. Changing anything here changes many goldens at
// once.
PickerModel sample() {
  PickerEntry a = entry("api-bot", "local", true, EntryRest::Offline);
  a.project_history = {{"k1", "/work/api", "api"}, {"k2", "/play/api", "api"}, {"k3", "", "docs"}};
  a.recent_projects = {"k1", "k2", "k3"};
  a.description = "Reviews pull requests of the api service and answers questions about its endpoints, at length.";
  a.sessions = {SessionLedgerRow{"sess-12345", "not a stamp", "boot", "", std::nullopt, "claude"},
                SessionLedgerRow{"x1", "2026-01-02T03:04:05Z", "clear", "api", "/work/api", std::nullopt}};
  PickerEntry b = entry("builder", "local", true, EntryRest::Awake);
  b.state = "live_agent";
  b.controlled = true;
  b.viewer_count = 2;
  PickerEntry r1 = entry("scout", "bravo (cccccccc\u2026)", false, EntryRest::Suspended);
  r1.subnets = {"lab", "home"};
  r1.recent_projects = {"web"};
  PickerEntry r2 = entry("ranger", "alpha (dddddddd\u2026)", false, EntryRest::Awake);
  r2.controller = "bravo (cccccccc\u2026)";
  r2.unbound = false;
  PickerEntry r3 = entry("sage", "bravo (cccccccc\u2026)", false, EntryRest::Awake);
  r3.subnets = {"lab"};
  r3.unbound = true;
  return PickerModel::make("k1", "api", "box (12345678\u2026)", "/work/api",
                           {{"claude", std::nullopt, false}, {"claude", "fast", true}, {"codex", std::nullopt, false}},
                           {a, b, r1, r2, r3}, {"home", "lab"}, std::nullopt, std::nullopt);
}

// One model is carried through all the screens, so a field set for one golden stays for the next
// unless it is reset. The order of the steps is therefore part of what the goldens hold.
TEST(PickerView, ListScreens) {
  PickerModel m = sample();
  m.category = ListCategory::Here;
  expect_golden("list_here", m);
  // The goldens hold text only, so colours are checked cell by cell on a buffer.
  const term::CellBuffer here = drawn(m);
  EXPECT_EQ(here.at(3, 3).style.fg, pc::kDarkGrey);                 // the offline square
  EXPECT_EQ(here.at(5, 3).style, term::bold(term::fg(pc::kCyan)));  // the row under the cursor
  EXPECT_EQ(here.at(3, 4).style.fg, pc::kBlue);                     // controlled

  m.category = ListCategory::Subnets;
  m.list_index = 2;
  expect_golden("list_subnets", m);

  m.category = ListCategory::Project;
  m.notice = "! purge: offline only \u2014 stop it first";
  expect_golden("list_project_notice", m);
  EXPECT_EQ(drawn(m).at(0, 29).style.fg, pc::kYellow);

  // Without this the notice would also be drawn into the two filter goldens below.
  m.notice.reset();
  m.category = ListCategory::Subnets;
  m.filter = "zz";
  expect_golden("list_filter_no_match", m);

  // The filter's order wins over the groups: a header comes again each
  // time the group changes.
  PickerEntry extra = entry("a-zed", "bravo (cccccccc\u2026)", false, EntryRest::Offline);
  extra.subnets = {"lab"};
  m.entries.push_back(extra);
  m.filter = "a";
  // The index was still 2 from the subnets step, through the filter that matches nothing; the
  // cursor starts again at the top for the new matches.
  m.list_index = 0;
  expect_golden("list_filter_groups", m);
}

TEST(PickerView, EmptyAndNewEndpointScreens) {
  PickerModel empty = PickerModel::make("k", "p", "n", "/w", {}, {}, {}, std::nullopt, std::nullopt);
  empty.screen = PickerScreen::List;
  expect_golden("list_empty", empty);
  empty.screen = PickerScreen::NewAdapter;
  expect_golden("new_adapter_none", empty);
  empty.screen = PickerScreen::NewId;
  // With no adapters at all the title has nothing between "New" and "endpoint", which leaves two
  // spaces together.
  EXPECT_TRUE(drawn(empty).row_text(0).starts_with("\u250CNew  endpoint\u2500")) << drawn(empty).row_text(0);

  PickerModel m = sample();
  m.screen = PickerScreen::NewAdapter;
  m.adapter_index = 1;
  expect_golden("new_adapter", m);
  m.screen = PickerScreen::NewId;
  // The text goes in one character at a time through push_id_char, and it stays in the model for
  // the NewSubnet and Start screens drawn after it.
  for (char32_t c : std::u32string(U"a b")) m.push_id_char(c);
  expect_golden("new_id_error", m);
  m.screen = PickerScreen::NewSubnet;
  expect_golden("new_subnet", m);
  m.screen = PickerScreen::Start;
  m.start_choice = 1;
  expect_golden("start", m);
}

TEST(PickerView, ConfirmationScreens) {
  setenv("TZ", "UTC", 1);  // session times are shown in local time
  // Makes the C library take up the new TZ now; not every local time call reads it again by
  // itself.
  tzset();
  PickerModel m = sample();
  m.category = ListCategory::Here;
  m.screen = PickerScreen::Actions;
  expect_golden("actions_offline_local", m);
  m.screen = PickerScreen::Projects;
  m.project_index = 2;
  expect_golden("projects", m);
  m.screen = PickerScreen::Resume;
  expect_golden("resume", m);
  m.screen = PickerScreen::PurgeConfirm;
  expect_golden("purge_confirm", m);
  m.screen = PickerScreen::ChangeAdapter;
  expect_golden("change_adapter", m);

  m.list_index = 1;  // awake, controlled locally, two viewers
  m.screen = PickerScreen::Actions;
  expect_golden("actions_controlled", m);
  m.screen = PickerScreen::Resume;
  const term::CellBuffer resume = drawn(m);
  // The row is filled to the full width: 1 border, 33 characters of text, 65 spaces and 1 border
  // make 100.
  EXPECT_EQ(resume.row_text(8), "\u2502(no prior sessions in the ledger)" + std::string(65, ' ') + "\u2502");
  // The bottom row has no border to end it, and row_text is expected to give it without trailing
  // blanks.
  EXPECT_EQ(resume.row_text(29), "\u2191\u2193 session \u00B7 enter resume \u00B7 esc back");

  m.category = ListCategory::Subnets;
  // The index starts over with the category: row 0 is now ranger, since alpha is listed before
  // bravo here although scout comes first in the sample.
  m.list_index = 0;  // ranger, controlled by another node
  m.screen = PickerScreen::Actions;
  const term::CellBuffer remote = drawn(m);
  EXPECT_EQ(remote.row_text(3), "\u2502controlled by bravo (cccccccc\u2026)" + std::string(67, ' ') + "\u2502");
  EXPECT_EQ(column_of(remote, 2, "online \u2022 alpha (dddddddd\u2026)"), 3);
}

TEST(PickerView, ProjectNamesAndSessionRows) {
  PickerEntry e;
  e.recent_projects = {"web", "api"};
  EXPECT_EQ(entry_project_names(e), (std::vector<std::string>{"web", "api"}));
  // recent_projects is still set, so this also shows that the history wins when there is one.
  // Names that clash get their parent folder, "/work/api" giving "api (work)", while "one" is
  // alone and stays bare.
  e.project_history = {{"k1", "/work/api", "api"}, {"k2", "/play/api", "api"}, {"k3", "/x/one", "one"}};
  EXPECT_EQ(entry_project_names(e), (std::vector<std::string>{"api (work)", "api (play)", "one"}));

  // A time that does not parse is shown as it stands, the start kind stands in for the empty
  // project name, and an id as short as "ab" still gets the ellipsis.
  EXPECT_EQ(format_session_row({"ab", "yesterday", "boot", "", std::nullopt, "claude"}),
            "boot [claude] - yesterday (\u2026ab)");
  setenv("TZ", "UTC", 1);
  tzset();
  // 15:04 at +01:00 is 14:04 in UTC, hence 02:04PM, with the fraction dropped. The id keeps its
  // last five characters, not bytes: each of these takes three bytes, so a cut by bytes would
  // split one.
  EXPECT_EQ(format_session_row({"s-\u30A2\u30A4\u30A6\u30A8\u30AA", "2026-01-02T15:04:05.5+01:00", "clear", "api",
                                std::nullopt, std::nullopt}),
            "api - 02:04PM 01-02-2026 (\u2026\u30A2\u30A4\u30A6\u30A8\u30AA)");
}

}  // namespace
}  // namespace kyt::cli
