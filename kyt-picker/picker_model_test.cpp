// The picker model: first screen, visible entries and filter, offered
// actions, project rows, cursors and the outcome builders.
#include "kyt-picker/picker_model.h"
#include "kyt-picker/picker_entry_test_support.h"

#include <gtest/gtest.h>

namespace kyt::cli {
namespace {

using proto::AttachIntent;

// Makes an entry on another node. The group text doubles as the node's display text, which is why
// the id warnings below expect the group name.
PickerEntry remote(std::string id, std::string group, EntryRest rest = EntryRest::Awake) {
  PickerEntry e;
  e.id = std::move(id);
  // Copied here and moved only in the next line; in the other order the group would be read after
  // the move.
  e.group = group;
  e.node_display = std::move(group);
  e.node_id = "ab12";
  e.adapter = "codex";
  e.rest = rest;
  return e;
}

// Fixes the project key to "proj" and the current directory to /work/proj, on which the project
// rows below depend. No subnets are passed, so confirm_id() gives its outcome without a subnet
// screen unless a test adds some.
PickerModel model_of(std::vector<PickerEntry> entries, std::vector<AdapterChoice> adapters = {},
                     std::optional<std::string> adapter = {}, std::optional<std::string> id = {}) {
  return PickerModel::make("proj", "Proj", "box (12345678\u2026)", "/work/proj", std::move(adapters),
                           std::move(entries), {}, adapter, id);
}

// Turns the indexes from visible_entries() into ids, so that expectations do not depend on where
// an entry sits in the vector.
std::vector<std::string> visible_ids(const PickerModel& m) {
  std::vector<std::string> out;
  for (std::size_t i : m.visible_entries()) out.push_back(m.entries[i].id);
  return out;
}

// Positions count: the tests expect claude at 0, claude:fast at 1 and codex at 2.
const std::vector<AdapterChoice> kAdapters{
    {"claude", std::nullopt, false}, {"claude", "fast", true}, {"codex", std::nullopt, false}};

TEST(PickerModelStart, FirstScreenAndAdapterCursor) {
  EXPECT_EQ(model_of({}).screen, PickerScreen::NewAdapter);
  const PickerModel listed = model_of({local_entry("a")});
  EXPECT_EQ(listed.screen, PickerScreen::List);
  EXPECT_EQ(listed.category, ListCategory::Project);
  EXPECT_TRUE(listed.visible_entries().empty());  // the Project tab holds no entry of another project

  struct Case {
    std::optional<std::string> adapter;
    std::size_t index;
  };
  // One case matches by label, one by name; an unknown adapter and a missing one both leave the
  // cursor at 0.
  for (const Case& c : {Case{"claude:fast", 1}, Case{"codex", 2}, Case{"nope", 0}, Case{std::nullopt, 0}}) {
    // The list has an entry, yet the first screen is NewAdapter because an id is given. The
    // malformed id is kept as typed, with no error yet.
    const PickerModel m = model_of({local_entry("a")}, kAdapters, c.adapter, "bad id!");
    EXPECT_EQ(m.adapter_index, c.index) << c.adapter.value_or("-");
    EXPECT_EQ(m.screen, PickerScreen::NewAdapter);
    EXPECT_EQ(m.id_input, "bad id!");
    EXPECT_FALSE(m.id_error);
  }
}

TEST(PickerModelList, CategoriesOrderAndFilter) {
  PickerEntry in_project = local_entry("zed");
  // The key stands second, so the Project tab must search the whole list and not just the latest
  // project.
  in_project.recent_projects = {"other", "proj"};
  // Given out of order on purpose, so that the expected lists can only come from sorting.
  std::vector<PickerEntry> entries{local_entry("beta"),       in_project,
                                   local_entry("Alpha"),      remote("gamma", "node-b"),
                                   remote("delta", "node-a"), remote("alpha-x", "node-b")};
  PickerModel m = model_of(entries);
  EXPECT_EQ(visible_ids(m), std::vector<std::string>{"zed"});
  m.category = ListCategory::Here;
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"Alpha", "beta", "zed"}));  // byte order: upper case first
  m.category = ListCategory::Subnets;
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"delta", "alpha-x", "gamma"}));  // by group, then id

  m.move_list_cursor(+1);
  // Index 1 of delta, alpha-x, gamma.
  EXPECT_EQ(m.selected_entry()->id, "alpha-x");
  m.push_filter_char(U'a');
  EXPECT_EQ(m.list_index, 0u);  // typing resets the cursor
  // Set directly, which skips the cursor reset; that does no harm here as the cursor is already at
  // 0.
  m.filter = "   ";
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"delta", "alpha-x", "gamma"}));
  m.filter = "qq";
  EXPECT_TRUE(visible_ids(m).empty());
  EXPECT_EQ(m.selected_entry(), nullptr);
  // alpha-x has a, l and x in that order with other letters between; delta and gamma have no x.
  m.filter = "ALX";  // case folded; every atom must match
  EXPECT_EQ(visible_ids(m), std::vector<std::string>{"alpha-x"});
  m.filter = "al x";
  EXPECT_EQ(visible_ids(m), std::vector<std::string>{"alpha-x"});
  // Two pops take the x and then the blank from "al x".
  m.pop_filter_char();
  m.pop_filter_char();
  EXPECT_EQ(m.filter, "al");
}

TEST(PickerModelList, FilterPrefersWordStartsAndRuns) {
  // The first id has the letters of "build" in order but an x before each, so it matches without
  // any run; tool-build has the whole word after a dash.
  PickerModel m = model_of({remote("xbxuxixlxd", "n"), remote("tool-build", "n"), remote("build", "n")});
  m.category = ListCategory::Subnets;
  m.filter = "build";
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"build", "tool-build", "xbxuxixlxd"}));
}

// Runs each kind of entry through the offered list, then pushes the action cursor out of range to
// see it ignored and brought back.
TEST(PickerModelActions, OfferedActionsByRestAndPlace) {
  PickerEntry controlled = remote("c", "n", EntryRest::Awake);
  // A controller on an awake entry replaces Attach with Take.
  controlled.controller = "other (12345678\u2026)";
  PickerEntry listener = local_entry("l", EntryRest::Awake);
  // Awake but without a hosted session, so just the actions that need none are left.
  listener.no_hosted_session = true;
  PickerEntry with_sessions = local_entry("s");
  // One recorded session is enough to add ResumeHistory after Start.
  with_sessions.sessions = {SessionLedgerRow{"sid", "ts", "boot", "", std::nullopt, std::nullopt}};
  using A = PickerAction;
  struct Case {
    PickerEntry entry;
    std::vector<A> actions;
  };
  const std::vector<Case> cases{
      {local_entry("a", EntryRest::Awake), {A::Attach, A::View, A::Fork, A::SetShortcut}},
      {controlled, {A::View, A::Take, A::InstantiateLocally, A::Fork, A::SetShortcut}},
      {listener, {A::Fork, A::SetShortcut}},
      {local_entry("o"), {A::Start, A::ChangeAdapter, A::Fork, A::SetShortcut}},
      {with_sessions, {A::Start, A::ResumeHistory, A::ChangeAdapter, A::Fork, A::SetShortcut}},
      {remote("r", "n", EntryRest::Suspended), {A::Wake, A::InstantiateLocally, A::Fork, A::SetShortcut}},
  };
  for (const Case& c : cases) {
    PickerModel m = model_of({c.entry});
    // A new model opens on the Project tab, where none of these entries would be visible and each
    // action list would be empty.
    m.category = c.entry.is_local ? ListCategory::Here : ListCategory::Subnets;
    EXPECT_EQ(m.offered_actions(), c.actions) << c.entry.id;
    m.action_index = 99;
    EXPECT_EQ(m.selected_action(), A::None);
    // From 99 the step leads to 100 and the clamp to the last action; for the listener with two
    // actions that is 1.
    m.move_action_cursor(+1);
    EXPECT_EQ(m.action_index, c.actions.size() - 1);  // clamped, no wrap
  }
}

TEST(PickerModelProjects, RowsNeedAndQuickKeys) {
  PickerEntry e = local_entry("a");
  e.project_history = {{"k1", "/work/one", "one"}, {"k2", "/work/two", "two"}};
  PickerModel m = model_of({e});
  m.category = ListCategory::Here;
  m.screen = PickerScreen::Actions;
  // The current directory is not in the history, so it gets a row of its own after the first
  // project.
  EXPECT_EQ(m.project_rows(), (std::vector<ProjectRow>{
                                  {"one", "/work/one"}, {"CURRENT DIR --> proj", "/work/proj"}, {"two", "/work/two"}}));
  EXPECT_FALSE(m.quick_keys_allowed());  // two projects: a choice is needed
  // Unlike the quick key question just before, this call does open the Projects screen.
  EXPECT_TRUE(m.start_needs_project());
  EXPECT_EQ(m.screen, PickerScreen::Projects);
  EXPECT_TRUE(m.quick_keys_allowed());

  // Changing the entry in place is enough, because rows and actions are worked out on each call.
  m.entries[0].project_history = {{"k", "/work/proj", "proj"}};
  m.screen = PickerScreen::Actions;
  // The current directory is now the project itself, so the row is marked and no second one is
  // added.
  EXPECT_EQ(m.project_rows(), (std::vector<ProjectRow>{{"proj (CURRENT DIR)", "/work/proj"}}));
  EXPECT_TRUE(m.quick_keys_allowed());  // "Start now" is highlighted and needs no choice
  EXPECT_FALSE(m.start_needs_project());
  EXPECT_EQ(m.screen, PickerScreen::Actions);
  // With no sessions the actions are Start, ChangeAdapter, Fork, SetShortcut, so index 1 is
  // ChangeAdapter and the headless key no longer acts.
  m.action_index = 1;
  EXPECT_FALSE(m.quick_keys_allowed());

  m.entries[0].project_history = {{"k", "", "k"}};  // a context-store project needs no choice either
  EXPECT_FALSE(m.start_needs_project());
}

TEST(PickerModelOutcomes, Builders) {
  PickerEntry off = local_entry("off");
  // The two sessions cover opposite gaps: s-new has a directory but no adapter, s-old an adapter
  // but no directory.
  off.sessions = {SessionLedgerRow{"s-new", "t", "boot", "p", "/work/p", std::nullopt},
                  SessionLedgerRow{"s-old", "t", "boot", "p", std::nullopt, "codex"}};
  off.project_history = {{"k", "/work/p", "p"}};
  PickerModel m = model_of({off, local_entry("on", EntryRest::Awake)}, kAdapters);
  // Here sorts "off" before "on", so the cursor starts on the entry that is not awake.
  m.category = ListCategory::Here;
  using O = PickerOutcome;
  // Fields go by position: adapter, id, session to resume, session adapter, project, subnet,
  // action.
  auto run = [](RunRequest r) { return O{O::Run{std::move(r)}}; };

  EXPECT_EQ(m.action_outcome(PickerAction::Start), run({"claude", "off", {}, {}, {}, {}, RunAction::Attach}));
  // Viewing an endpoint that is not awake has to start it, so this is a run request with the View
  // action.
  EXPECT_EQ(m.action_outcome(PickerAction::View), run({"claude", "off", {}, {}, {}, {}, RunAction::View}));
  EXPECT_EQ(m.headless_start_outcome(), run({"claude", "off", {}, {}, {}, {}, RunAction::StartOnly}));
  EXPECT_EQ(m.action_outcome(PickerAction::SetShortcut),
            (O{O::WriteShortcut{{"claude", "off", std::nullopt, RunAction::Attach}}}));
  EXPECT_EQ(m.action_outcome(PickerAction::Fork), std::nullopt);
  // project_index is 0, the history's own project; the current directory would be the second row.
  EXPECT_EQ(m.project_outcome(true), run({"claude", "off", {}, {}, "/work/p", {}, RunAction::StartOnly}));
  // s-new records no adapter, so the entry's claude is used and the session adapter stays empty.
  EXPECT_EQ(m.resume_outcome(false), run({"claude", "off", "s-new", {}, "/work/p", {}, RunAction::Attach}));
  // Two sessions, so +5 stops at index 1, s-old.
  m.move_session_cursor(+5);
  EXPECT_EQ(m.resume_outcome(true), run({"codex", "off", "s-old", "codex", {}, {}, RunAction::StartOnly}));
  // The shortcut of a session row carries the entry's adapter.
  EXPECT_EQ(m.resume_shortcut_outcome(), (O{O::WriteShortcut{{"claude", "off", "s-old", RunAction::Attach}}}));
  m.adapter_index = 1;
  // The label is sent, profile included, not the bare name.
  EXPECT_EQ(m.change_adapter_outcome(), (O{O::SetAdapter{"off", "claude:fast"}}));
  EXPECT_EQ(m.purge_outcome(), (O{O::Purge{"off"}}));

  // Moves to "on", which is awake: the same actions now attach with an intent instead of making a
  // run request.
  m.move_list_cursor(+1);
  EXPECT_EQ(m.action_outcome(PickerAction::Attach), (O{O::Attach{"on", AttachIntent::Control}}));
  EXPECT_EQ(m.action_outcome(PickerAction::View), (O{O::Attach{"on", AttachIntent::Viewer}}));
  EXPECT_EQ(m.action_outcome(PickerAction::Take), (O{O::Attach{"on", AttachIntent::Take}}));
  // An awake endpoint is already running, so there is nothing to start headless.
  EXPECT_EQ(m.headless_start_outcome(), std::nullopt);

  m.filter = "zzz";  // nothing selected: no outcome
  EXPECT_EQ(m.purge_outcome(), std::nullopt);
  EXPECT_EQ(m.action_outcome(PickerAction::Start), std::nullopt);
}

TEST(PickerModelOutcomes, WakeOfARemoteEntry) {
  PickerModel m = model_of({remote("r", "n", EntryRest::Suspended)});
  m.category = ListCategory::Subnets;
  // The outcome carries the node id set by remote() as well as the endpoint id.
  EXPECT_EQ(m.action_outcome(PickerAction::Wake), (PickerOutcome{PickerOutcome::Wake{"r", "ab12"}}));
}

TEST(PickerModelNewEndpoint, IdEntrySubnetsAndGivenIds) {
  PickerModel m = model_of({local_entry("a")}, kAdapters);
  m.begin_new_endpoint(false);
  EXPECT_EQ(m.screen, PickerScreen::NewAdapter);
  EXPECT_EQ(m.confirm_id(), std::nullopt);  // empty id
  // The blank is the bad character. The w after it does not clear the error, as each key press
  // validates the whole id.
  for (char32_t c : std::u32string(U"ne w")) m.push_id_char(c);
  ASSERT_TRUE(m.id_error);
  EXPECT_TRUE(m.id_error->starts_with("endpoint id has a disallowed character")) << *m.id_error;
  EXPECT_EQ(m.confirm_id(), std::nullopt);
  // The pops remove the w and the blank, leaving "ne"; the next key makes it "new".
  m.pop_id_char();
  m.pop_id_char();
  m.push_id_char(U'w');
  EXPECT_FALSE(m.id_error);
  // Set after begin_new_endpoint(), which puts the adapter cursor back to 0.
  m.adapter_index = 2;
  EXPECT_EQ(m.confirm_id(), (PickerOutcome{PickerOutcome::Run{{"codex", "new", {}, {}, {}, {}, RunAction::Attach}}}));

  m.subnets = {"home", "lab"};
  // With two subnets the same call opens the subnet screen and returns nothing; the outcome then
  // comes from new_endpoint_outcome().
  EXPECT_EQ(m.confirm_id(), std::nullopt);
  EXPECT_EQ(m.screen, PickerScreen::NewSubnet);
  // confirm_id() put the subnet cursor at 0, so one step selects "lab".
  m.move_subnet_cursor(+1);
  EXPECT_EQ(m.new_endpoint_outcome(),
            (PickerOutcome{PickerOutcome::Run{{"codex", "new", {}, {}, {}, "lab", RunAction::Attach}}}));

  // An id handed in by `endpoint run --id` is checked before it can leave.
  PickerModel given = model_of({}, kAdapters, "claude", "bad id");
  // The model held no error for this id until now; the refused confirmation fills it in.
  EXPECT_EQ(given.confirm_id(), std::nullopt);
  ASSERT_TRUE(given.id_error);
  // The builder checks the id itself, so calling it without confirm_id() gives no way round.
  EXPECT_EQ(given.new_endpoint_outcome(), std::nullopt);

  // Prefill takes the selected entry's id.
  PickerModel pre = model_of({local_entry("a")}, kAdapters);
  // On the opening Project tab nothing would be selected, and the prefill would leave the id
  // empty.
  pre.category = ListCategory::Here;
  // A value other than 0, so that the reset by begin_new_endpoint() shows.
  pre.adapter_index = 2;
  pre.begin_new_endpoint(true);
  EXPECT_EQ(pre.id_input, "a");
  EXPECT_EQ(pre.adapter_index, 0u);
  EXPECT_FALSE(pre.id_taken_on);  // this node's own endpoint
}

// An id another node lists is taken there: the id screen warns of it, from
// an "Instantiate locally" prefill and from a typed id alike, and no longer
// once the id differs.
TEST(PickerModelNewEndpoint, AnIdTakenOnAnotherNodeIsWarnedOf) {
  PickerModel m = model_of({remote("rev", "anvil")}, kAdapters);
  m.category = ListCategory::Subnets;
  m.begin_new_endpoint(true);
  EXPECT_EQ(m.id_input, "rev");
  EXPECT_EQ(m.id_taken_on, std::optional<std::string>("anvil"));
  // "rev2" equals no listed id, so the warning goes with this one key.
  m.push_id_char(U'2');
  EXPECT_FALSE(m.id_taken_on);
  m.begin_new_endpoint(false);
  // The warning returns only with the last letter, when the whole id is equal.
  for (char32_t c : std::u32string(U"rev")) m.push_id_char(c);
  EXPECT_EQ(m.id_taken_on, std::optional<std::string>("anvil"));
  // A taken id is still well formed; it brings a warning and no error.
  EXPECT_FALSE(m.id_error);
  // An id handed in by `endpoint run --id` is looked at as well.
  EXPECT_EQ(model_of({remote("rev", "anvil")}, kAdapters, {}, "rev").id_taken_on, std::optional<std::string>("anvil"));
}

TEST(PickerModelChanges, AdapterChangeAndPurge) {
  PickerEntry shared_local = local_entry("same");
  // "same" is at 0 in the vector but at 1 in the Here list, which keeps the two kinds of index
  // apart in the checks below.
  PickerModel m =
      model_of({shared_local, local_entry("live", EntryRest::Awake), remote("same", "n"), remote("r", "n")}, kAdapters);
  m.category = ListCategory::Here;
  m.entries[0].adapter = "claude:fast";
  m.move_list_cursor(+1);  // "same" sorts after "live"
  m.begin_change_adapter();
  EXPECT_EQ(m.screen, PickerScreen::ChangeAdapter);
  // Only the label of choice 1 equals "claude:fast"; the name "claude" alone does not match it.
  EXPECT_EQ(m.adapter_index, 1u);
  m.apply_adapter_change("codex");
  EXPECT_EQ(m.entries[0].adapter, "codex");
  EXPECT_EQ(m.screen, PickerScreen::Actions);

  m.screen = PickerScreen::List;
  EXPECT_EQ(m.selected_entry()->id, "same");
  m.request_purge();
  EXPECT_EQ(m.screen, PickerScreen::PurgeConfirm);
  m.remove_entry("same");  // the remote entry of that id goes too
  // Two of the four entries had this id; "live" and the remote "r" remain.
  EXPECT_EQ(m.entries.size(), 2u);
  // The cursor was at 1, past the one local entry left, and was pulled back.
  EXPECT_EQ(m.list_index, 0u);

  m.screen = PickerScreen::List;
  // The cursor is now on "live", which is awake.
  m.request_purge();
  EXPECT_EQ(m.notice, "! purge: offline only \u2014 stop it first");
  m.category = ListCategory::Subnets;
  // The entry "r" is awake too, but being remote is tested first and sets the notice.
  m.request_purge();
  EXPECT_EQ(m.notice, "! purge: local endpoints only (node-local records)");
  EXPECT_EQ(m.screen, PickerScreen::List);
}

TEST(PickerModelLabels, CategoryLabelsAndCursorClamp) {
  const PickerModel m = model_of({});
  EXPECT_EQ(m.category_label(ListCategory::Project), "Proj/");
  EXPECT_EQ(m.category_label(ListCategory::Here), "box (12345678\u2026) (here)");
  EXPECT_EQ(m.category_label(ListCategory::Subnets), "Subnets");
  // The two ends do not wrap, and an empty list gives 0 whatever the cursor was.
  EXPECT_EQ(moved_cursor(0, -1, 3), 0u);
  EXPECT_EQ(moved_cursor(2, +1, 3), 2u);
  EXPECT_EQ(moved_cursor(5, +1, 0), 0u);
  EXPECT_EQ(last_path_component("/work/api/"), "api");
  EXPECT_EQ(last_path_component("/"), "/");
}

}  // namespace
}  // namespace kyt::cli
