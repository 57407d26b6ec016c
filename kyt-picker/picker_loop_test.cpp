// The picker's loop over a scripted terminal: keys per screen, in-loop
// outcomes and their notices, whole repaints, and how the loop ends.
#include "kyt-picker/picker_loop.h"

#include <gtest/gtest.h>

#include <deque>

#include "kyt-picker/picker_entry_test_support.h"
#include "kyt-term/cell_buffer.h"
#include "kyt-term/screen.h"

namespace kyt::cli {
namespace {

using Kind = PickerKey::Kind;

// Plays a list of events and keeps what was written, as a terminal shows it.
class ScriptedTerminal : public PickerTerminal {
 public:
  explicit ScriptedTerminal(std::deque<PickerEvent> events) : events_(std::move(events)) {}
  // The height stays at 12, so row 11 is the bottom line, where the tests look for notices and key
  // hints.
  std::pair<std::uint16_t, std::uint16_t> size() override { return {cols_, 12}; }
  std::expected<void, std::string> write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    screen_.feed(bytes);
    return {};
  }
  std::expected<PickerEvent, std::string> next_event() override {
    // An exhausted script reads as a failed input. That is how a test ends the loop when none of
    // its keys does.
    if (events_.empty()) return std::unexpected(std::string("no more input"));
    PickerEvent e = events_.front();
    events_.pop_front();
    // The new width takes effect before the loop asks for the size again, as with a real terminal.
    if (e.resized) {
      cols_ = 60;
      screen_.resize(12, cols_);
    }
    return e;
  }
  // Row y of what the terminal shows.
  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < cols_; ++x) {
      const term::Cell& c = screen_.cell(y, x);
      // A wide character fills two cells, and its tail is skipped so that the character is not
      // added twice.
      if (c.width != term::Cell::Width::WideTail) proto::append_utf8(out, c.ch);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  // One element per write of the loop, so a test can tell full frames from differences. A frame
  // that changes nothing adds no element.
  std::vector<std::string> writes;

 private:
  std::deque<PickerEvent> events_;
  std::uint16_t cols_ = 80;
  // Rows first, then columns; this has to agree with the size reported above.
  term::Screen screen_{12, 80};
};

PickerEvent key(Kind k) { return PickerEvent{PickerKey::of(k), false, 0}; }
PickerEvent ch(char32_t c, bool ctrl = false) { return PickerEvent{PickerKey::character(c, ctrl), false, 0}; }

// Two local rows, the offline "off" above the awake "on". The scripts rely on this order: Enter at
// once opens "off", and Down comes first to reach "on".
PickerModel model() {
  PickerModel m = PickerModel::make("k", "p", "n", "/w", {{"claude", std::nullopt, false}},
                                    {local_entry("off", EntryRest::Offline), local_entry("on", EntryRest::Awake)}, {},
                                    std::nullopt, std::nullopt);
  m.category = ListCategory::Here;
  return m;
}

// Stands in for the real effects: it notes each call in order and answers with the result the test
// has set.
struct Recorded {
  std::vector<std::string> calls;
  int purge_code = 0;
  bool adapter_fails = false;
  // The callbacks capture this object by pointer, so it must outlive the returned effects. Results
  // are read at call time, and may therefore be set after the effects are made.
  PickerEffects effects() {
    PickerEffects e;
    e.purge = [this](const std::string& id) {
      calls.push_back("purge " + id);
      return purge_code;
    };
    e.set_adapter = [this](const std::string& id, const std::string& a) -> std::expected<void, std::string> {
      calls.push_back("adapter " + id + " " + a);
      if (adapter_fails) return std::unexpected(std::string("info.json absent or unreadable"));
      return {};
    };
    e.write_shortcut = [this](const ShortcutRequest& r) {
      calls.push_back("shortcut " + r.id);
      return ShortcutOutcome{ShortcutOutcome::Written{"/w/kyt-" + r.id + ".sh"}};
    };
    return e;
  }
};

// Each script starts on the list. Going back twice passes through the start screen and quits from
// there, while a plain 'c' in the id field is text and only Ctrl+c quits.
TEST(PickerLoop, EndsWithTheOutcomeThatNeedsTheConsole) {
  struct Case {
    std::string name;
    std::deque<PickerEvent> events;
    PickerLoopEnd end;
  };
  const std::vector<Case> cases{
      {"ctrl-c on NewId", {ch(U'n'), key(Kind::Enter), ch(U'c', true)}, PickerOutcome{PickerOutcome::Quit{}}},
      {"esc twice", {key(Kind::Esc), key(Kind::Backspace)}, PickerOutcome{PickerOutcome::Quit{}}},
      {"start headless",
       {key(Kind::Enter), ch(U'h')},
       PickerOutcome{PickerOutcome::Run{{"claude", "off", {}, {}, {}, {}, RunAction::StartOnly}}}},
      {"attach the awake one",
       {key(Kind::Down), key(Kind::Enter), key(Kind::Enter)},
       PickerOutcome{PickerOutcome::Attach{"on", proto::AttachIntent::Control}}},
      {"new endpoint typed with a c",
       {ch(U'n'), key(Kind::Enter), ch(U'c'), ch(U'N'), key(Kind::Enter)},
       PickerOutcome{PickerOutcome::Run{{"claude", "cN", {}, {}, {}, {}, RunAction::Attach}}}},
      {"a letter held with Control acts as the letter",
       {ch(U'n', true), key(Kind::Enter), ch(U'a', true), ch(U'b'), key(Kind::Enter)},
       PickerOutcome{PickerOutcome::Run{{"claude", "ab", {}, {}, {}, {}, RunAction::Attach}}}},
      {"upper-case keys do nothing",
       {ch(U'X'), ch(U'N'), key(Kind::Other), ch(U'c', true)},
       PickerOutcome{PickerOutcome::Quit{}}},
      {"a signal", {PickerEvent{std::nullopt, false, 15}}, PickerSignalled{15}},
      {"input closed", {}, std::string("no more input")},
  };
  for (const Case& c : cases) {
    // The loop changes the model, so every case gets a fresh one.
    PickerModel m = model();
    ScriptedTerminal t(c.events);
    Recorded r;
    // Comparing the variants checks both the way the loop ended and its contents, such as the id
    // and the run action.
    EXPECT_EQ(run_picker_loop(m, t, r.effects()), c.end) << c.name;
    // Outcomes that end the loop are handed back to the caller, so no effect may have run.
    EXPECT_TRUE(r.calls.empty()) << c.name;
  }
}

// One long session. The failed adapter change falls back to the actions of "off", Esc returns to
// the list, and the purge removes "off". The cursor is then on "on", the only row left, so the
// next Enter opens it.
TEST(PickerLoop, InLoopOutcomesLeaveNoticesAndPurgeRepaintsWhole) {
  PickerModel m = model();
  ScriptedTerminal t({key(Kind::Enter), ch(U's'),                           // shortcut from Actions
                      key(Kind::Down), key(Kind::Enter), key(Kind::Enter),  // change adapter (fails)
                      key(Kind::Esc), ch(U'x'), key(Kind::Enter),           // purge "off"
                      key(Kind::Enter), ch(U's'), key(Kind::Esc),           // shortcut of the awake "on"
                      key(Kind::Up)});
  Recorded r;
  // Makes the change fail after its call has been noted, so "adapter off claude" still appears
  // among the calls.
  r.adapter_fails = true;
  // No key here ends the loop, which shows that these outcomes are carried out in place.
  EXPECT_EQ(run_picker_loop(m, t, r.effects()), PickerLoopEnd(std::string("no more input")));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"shortcut off", "adapter off claude", "purge off", "shortcut on"}));
  EXPECT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.screen, PickerScreen::List);
  EXPECT_FALSE(m.notice);  // cleared by the key after the purge
  // The frame after the purge clears the screen and draws everything.
  const std::size_t cleared = std::count_if(
      t.writes.begin(), t.writes.end(), [](const std::string& w) { return w.find("\x1b[2J") != std::string::npos; });
  EXPECT_EQ(cleared, 2u);  // the first frame and the one after the purge
  // With the notice gone, the bottom line shows the key hints of the list again.
  EXPECT_EQ(t.row(11),
            "\u2190\u2192 category \u00B7 \u2191\u2193 item \u00B7 enter confirm \u00B7 esc back \u00B7 / filter "
            "\u00B7 n new");
}

// Three sessions that each stop with a notice on screen: a failed purge, a purge refused for an
// awake endpoint, and an adapter change that worked.
TEST(PickerLoop, NoticesShownUntilTheNextKey) {
  PickerModel m = model();
  Recorded r;
  r.purge_code = 3;
  ScriptedTerminal t({ch(U'x'), key(Kind::Enter)});
  (void)run_picker_loop(m, t, r.effects());
  // The script ends right after the purge, so the last frame drawn still carries its notice.
  EXPECT_EQ(t.row(11), "! purge failed (rc 3)");
  // A nonzero code must leave the row in the list.
  EXPECT_EQ(m.entries.size(), 2u);

  PickerModel live = model();
  ScriptedTerminal t2({key(Kind::Down), ch(U'x'), PickerEvent{}});  // a non-key event keeps the notice
  (void)run_picker_loop(live, t2, r.effects());
  EXPECT_EQ(t2.row(11), "! purge: offline only \u2014 stop it first");

  PickerModel adapter = model();
  // Enter opens the actions, Down and Enter open the adapter choice, and the last Enter confirms
  // the adapter under the cursor.
  ScriptedTerminal t3({key(Kind::Enter), key(Kind::Down), key(Kind::Enter), key(Kind::Enter)});
  Recorded ok;
  (void)run_picker_loop(adapter, t3, ok.effects());
  // A successful change also returns to the actions screen.
  EXPECT_EQ(adapter.screen, PickerScreen::Actions);
  EXPECT_EQ(t3.row(11), "\u2713 harness adapter set: claude");
}

TEST(PickerLoop, AResizeDrawsEverythingAtTheNewSize) {
  PickerModel m = model();
  ScriptedTerminal t({PickerEvent{std::nullopt, true, 0}});
  Recorded r;
  (void)run_picker_loop(m, t, r.effects());
  // The first frame and the one after the resize; the script is then empty and the loop ends
  // before a third.
  ASSERT_EQ(t.writes.size(), 2u);
  // ESC [2J erases the display and so marks a frame drawn whole.
  EXPECT_NE(t.writes[1].find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(term::text_width(t.row(1)), 60u);  // the boxes span the new width
  // The box's right corner in the last column shows that the layout was computed anew and not just
  // cut off.
  EXPECT_TRUE(t.row(1).ends_with("\u2510")) << t.row(1);
}

// Calls the key handler directly, without a loop or terminal, so only the model's state is
// checked.
TEST(PickerKeys, ListFilterModeAndGoingBack) {
  PickerModel m = model();
  EXPECT_FALSE(handle_picker_key(m, ch(U'/').key.value()));
  EXPECT_TRUE(m.filter_mode);
  // The characters that are commands outside filter mode must all arrive as text.
  for (char32_t c : std::u32string(U"/nx")) (void)handle_picker_key(m, PickerKey::character(c));
  EXPECT_EQ(m.filter, "/nx");
  (void)handle_picker_key(m, PickerKey::of(Kind::Backspace));
  EXPECT_EQ(m.filter, "/n");
  (void)handle_picker_key(m, PickerKey::of(Kind::Enter));
  EXPECT_FALSE(m.filter_mode);
  (void)handle_picker_key(m, PickerKey::of(Kind::Backspace));
  // The Enter before it ended filter mode, so this Backspace goes back a screen and no longer
  // deletes from the filter.
  EXPECT_EQ(m.screen, PickerScreen::Start);
  EXPECT_EQ(m.filter, "/n");  // kept for the way back
  (void)handle_picker_key(m, PickerKey::of(Kind::Down));
  (void)handle_picker_key(m, PickerKey::of(Kind::Enter));
  // Down picks the second start choice, which is the one that leads to the list.
  EXPECT_EQ(m.screen, PickerScreen::List);
  (void)handle_picker_key(m, PickerKey::of(Kind::Left));
  EXPECT_EQ(m.category, ListCategory::Project);
  (void)handle_picker_key(m, PickerKey::of(Kind::Left));
  EXPECT_EQ(m.category, ListCategory::Subnets);  // cyclic
}

}  // namespace
}  // namespace kyt::cli
