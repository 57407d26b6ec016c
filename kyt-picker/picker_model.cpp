/*
 * Turns key presses in the picker into cursor moves, screen changes and finally a PickerOutcome
 * that names the confirmed choice. Most of it rests on visible_entries(), which is worked out
 * afresh from entries, category, project_key and filter on each call; selected_entry() looks up
 * list_index in that result, and the offered actions, project rows and most outcome builders start
 * from the selected entry. Cursors are plain indexes into such derived lists, so a change of tab,
 * filter or entries can leave one out of range; lookups test the index first and give nullptr,
 * None or nullopt. A new endpoint takes another path: edits to the id run check_id(), and
 * id_ready() must hold before a request is built.
 */
#include "kyt-picker/picker_model.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-codec/utf8.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-term/fuzzy_match.h"

namespace kyt::cli {

namespace {

// The tabs overlap: a local entry with project_key anywhere in its recent_projects shows under
// both Project and Here. Subnets holds exactly the entries that are not local.
bool in_category(const PickerEntry& e, ListCategory category, const std::string& project_key) {
  switch (category) {
    case ListCategory::Project:
      return e.is_local &&
             std::find(e.recent_projects.begin(), e.recent_projects.end(), project_key) != e.recent_projects.end();
    case ListCategory::Here:
      return e.is_local;
    case ListCategory::Subnets:
      break;
  }
  return !e.is_local;
}

// Removes one whole UTF-8 character, not one byte, so the text never ends in half a character
// after a backspace. Empty text stays empty.
void pop_last_char(std::string& text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes have the form 10xxxxxx; the loop drops them and stops after the first
    // byte that is not one. For a two-byte character C3 A9, A9 & C0 is 80, so it goes on; C3 & C0
    // is C0, so it stops with both bytes gone.
    if ((c & 0xC0) != 0x80) break;
  }
}

PickerOutcome run_outcome(RunRequest request) { return PickerOutcome{PickerOutcome::Run{std::move(request)}}; }

// The entry's adapter as a shortcut bakes it: empty when the endpoint records
// none, so the script lets `endpoint run` choose rather than name a
// placeholder no adapter answers to.
std::string recorded_adapter(const PickerEntry& e) { return e.adapter == kUnknownAdapter ? std::string() : e.adapter; }

}  // namespace

std::string adapter_choice_label(const AdapterChoice& choice) {
  return choice.profile ? fmt::format("{}:{}", choice.name, *choice.profile) : choice.name;
}

std::size_t moved_cursor(std::size_t cursor, int step, std::size_t len) {
  if (len == 0) return 0;
  if (step < 0) {
    // The size is compared before subtracting because an unsigned cursor would wrap: cursor 1 with
    // step -3 gives 0, not a huge index.
    const auto back = static_cast<std::size_t>(-step);
    cursor = cursor < back ? 0 : cursor - back;
  } else {
    cursor += static_cast<std::size_t>(step);
  }
  // Clamping the result, not just the step, also brings back a cursor left over from a longer
  // list: 99 moved by +1 in a list of 4 becomes 3.
  return std::min(cursor, len - 1);
}

std::string last_path_component(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // With trailing slashes gone, "/work/api/" has become "/work/api"; the last slash is at 5, so
  // the component starts at 6 and is "api".
  const std::size_t cut = p.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  // Text made only of slashes strips to nothing, so the original is returned and "/" keeps a label
  // that can be read.
  return last.empty() ? std::string(path) : std::string(last);
}

PickerModel PickerModel::make(std::string project_key, std::string project_name, std::string node_display,
                              std::string cwd, std::vector<AdapterChoice> adapters, std::vector<PickerEntry> entries,
                              std::vector<std::string> subnets, const std::optional<std::string>& adapter,
                              const std::optional<std::string>& id) {
  PickerModel m;
  m.project_key = std::move(project_key);
  m.project_name = std::move(project_name);
  m.node_display = std::move(node_display);
  m.cwd = std::move(cwd);
  m.adapters = std::move(adapters);
  m.entries = std::move(entries);
  m.subnets = std::move(subnets);
  if (adapter) {
    for (std::size_t i = 0; i < m.adapters.size(); ++i) {
      // The first match in list order wins, by label or by bare name. With claude, claude:fast and
      // codex, "claude:fast" gives 1 and "claude" gives 0.
      if (adapter_choice_label(m.adapters[i]) == *adapter || m.adapters[i].name == *adapter) {
        m.adapter_index = i;
        break;
      }
    }
  }
  m.id_input = id.value_or("");
  // Needs entries and id_input, so it runs after both are set. It is called in place of
  // check_id(), which leaves id_error unset for a malformed given id until confirm_id() looks at
  // it.
  m.note_id_taken();
  if (adapter || id) {
    m.screen = PickerScreen::NewAdapter;
  } else {
    m.screen = m.entries.empty() ? PickerScreen::NewAdapter : PickerScreen::List;
  }
  return m;
}

// The result holds positions in entries, not in the shown list, and goes stale once entries,
// category or filter changes.
std::vector<std::size_t> PickerModel::visible_entries() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (in_category(entries[i], category, project_key)) out.push_back(i);
  // This order is also the tie-break for a filtered list, since the sort by score below is stable.
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
    const PickerEntry& x = entries[a];
    const PickerEntry& y = entries[b];
    if (x.group != y.group) return x.group < y.group;
    return x.id < y.id;
  });
  const term::FuzzyPattern pattern(filter);
  // A filter that makes no pattern, such as one of blanks only, hides nothing.
  if (pattern.empty()) return out;
  std::vector<std::pair<std::size_t, std::uint32_t>> scored;
  for (std::size_t i : out) {
    // Only the id is matched, not the group or node text; an entry without a score drops out of
    // the list.
    if (const auto s = pattern.score(entries[i].id)) scored.emplace_back(i, *s);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  out.clear();
  for (const auto& [i, s] : scored) out.push_back(i);
  return out;
}

// The pointer refers into entries, so it must not be kept across a change to that vector such as
// remove_entry().
const PickerEntry* PickerModel::selected_entry() const {
  const auto visible = visible_entries();
  return list_index < visible.size() ? &entries[visible[list_index]] : nullptr;
}

// The order matters, as action_index counts into it. A suspended remote entry gets Wake,
// InstantiateLocally, Fork, SetShortcut, so index 0 is Wake there but Start on a local entry that
// is not awake.
std::vector<PickerAction> PickerModel::offered_actions() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr) return {};
  std::vector<PickerAction> out;
  if (e->rest == EntryRest::Awake) {
    if (e->no_hosted_session) {
      // Attaching, watching and taking all need a hosted session.
    } else if (e->controller) {
      out = {PickerAction::View, PickerAction::Take};
    } else {
      out = {PickerAction::Attach, PickerAction::View};
    }
  } else if (e->is_local) {
    out.push_back(PickerAction::Start);
    if (!e->sessions.empty()) out.push_back(PickerAction::ResumeHistory);
    out.push_back(PickerAction::ChangeAdapter);
  } else {
    out.push_back(PickerAction::Wake);
  }
  if (!e->is_local) out.push_back(PickerAction::InstantiateLocally);
  out.push_back(PickerAction::Fork);
  out.push_back(PickerAction::SetShortcut);
  return out;
}

PickerAction PickerModel::selected_action() const {
  const auto actions = offered_actions();
  // action_index can outlast the entry it was set for, and a shorter action list then gives None.
  return action_index < actions.size() ? actions[action_index] : PickerAction::None;
}

// Puts the first history entry on top, then the current directory if the history lacks it, then
// the rest. History /work/one, /work/two with cwd /work/proj gives one, CURRENT DIR --> proj, two.
// An empty history gives no rows, even with a cwd.
std::vector<ProjectRow> PickerModel::project_rows() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr || e->project_history.empty()) return {};
  auto row_of = [&](const ProjectHistoryEntry& h) {
    // Without the test for an empty cwd, a history entry with an empty path would equal it and be
    // marked as the current directory.
    if (!cwd.empty() && h.path == cwd) return ProjectRow{fmt::format("{} (CURRENT DIR)", h.name), h.path};
    return ProjectRow{h.name, h.path};
  };
  std::vector<ProjectRow> out{row_of(e->project_history.front())};
  const bool cwd_known = std::any_of(e->project_history.begin(), e->project_history.end(),
                                     [&](const ProjectHistoryEntry& h) { return h.path == cwd; });
  if (!cwd.empty() && !cwd_known)
    out.push_back(ProjectRow{fmt::format("CURRENT DIR --> {}", last_path_component(cwd)), cwd});
  for (std::size_t i = 1; i < e->project_history.size(); ++i) out.push_back(row_of(e->project_history[i]));
  return out;
}

bool PickerModel::start_needs_project() {
  const PickerEntry* e = selected_entry();
  if (e == nullptr) return false;
  const auto& h = e->project_history;
  // A single project with no path, or with the current directory as its path, leaves nothing to
  // choose. One project elsewhere still needs a choice, because project_rows() then offers the
  // current directory beside it.
  if (h.empty() || (h.size() == 1 && (h.front().path.empty() || h.front().path == cwd))) return false;
  screen = PickerScreen::Projects;
  project_index = 0;
  return true;
}

bool PickerModel::quick_keys_allowed() const {
  switch (screen) {
    case PickerScreen::Actions: {
      if (selected_action() != PickerAction::Start) return false;
      // start_needs_project() switches the screen when it answers true, so the question is put to
      // a copy and this model stays as it is.
      PickerModel probe = *this;
      return !probe.start_needs_project();
    }
    case PickerScreen::Projects:
      return !project_rows().empty();
    case PickerScreen::Resume: {
      const PickerEntry* e = selected_entry();
      return e != nullptr && !e->sessions.empty();
    }
    default:
      return false;
  }
}

bool PickerModel::shortcut_key_allowed() const {
  if (screen == PickerScreen::Actions) return selected_entry() != nullptr;
  return quick_keys_allowed();
}

std::string PickerModel::category_label(ListCategory c) const {
  switch (c) {
    case ListCategory::Project:
      return fmt::format("{}/", project_name);
    case ListCategory::Here:
      return fmt::format("{} (here)", node_display);
    case ListCategory::Subnets:
      break;
  }
  return "Subnets";
}

void PickerModel::move_list_cursor(int step) { list_index = moved_cursor(list_index, step, visible_entries().size()); }
void PickerModel::move_action_cursor(int step) {
  action_index = moved_cursor(action_index, step, offered_actions().size());
}
void PickerModel::move_project_cursor(int step) {
  project_index = moved_cursor(project_index, step, project_rows().size());
}
void PickerModel::move_session_cursor(int step) {
  const PickerEntry* e = selected_entry();
  // Without a selected entry the length is 0, which puts the cursor back to 0.
  session_index = moved_cursor(session_index, step, e ? e->sessions.size() : 0);
}
void PickerModel::move_adapter_cursor(int step) { adapter_index = moved_cursor(adapter_index, step, adapters.size()); }
void PickerModel::move_subnet_cursor(int step) { subnet_index = moved_cursor(subnet_index, step, subnets.size()); }

void PickerModel::push_filter_char(char32_t c) {
  proto::append_utf8(filter, c);
  // A changed filter can reorder or shrink the list, so the old position would point at an
  // unrelated entry; the cursor goes back to the best match.
  list_index = 0;
}

void PickerModel::pop_filter_char() {
  pop_last_char(filter);
  list_index = 0;
}

// Runs after each edit of id_input so that id_error and id_taken_on describe the current text. The
// two are independent: a valid id may still be taken.
void PickerModel::check_id() {
  if (auto valid = proto::validate_endpoint_id(id_input); !valid) {
    id_error = valid.error().message();
  } else {
    id_error.reset();
  }
  note_id_taken();
}

// Looks through all entries whatever the tab or filter, and stops at the first remote one with
// exactly this id. Local entries are passed over, and the reset first clears the warning once the
// id differs.
void PickerModel::note_id_taken() {
  id_taken_on.reset();
  for (const PickerEntry& e : entries) {
    if (e.is_local || e.id != id_input) continue;
    id_taken_on = e.node_display;
    break;
  }
}

void PickerModel::push_id_char(char32_t c) {
  proto::append_utf8(id_input, c);
  check_id();
}

void PickerModel::pop_id_char() {
  pop_last_char(id_input);
  check_id();
}

void PickerModel::begin_new_endpoint(bool prefill) {
  const PickerEntry* e = selected_entry();
  id_input = prefill && e != nullptr ? e->id : std::string();
  // Replaces any error or warning left by an id typed earlier.
  check_id();
  adapter_index = 0;
  screen = PickerScreen::NewAdapter;
}

void PickerModel::begin_change_adapter() {
  // Stays at 0 when the entry's adapter is not among the choices; otherwise the cursor opens on
  // the adapter in use, matched as in make().
  adapter_index = 0;
  if (const PickerEntry* e = selected_entry()) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (adapter_choice_label(adapters[i]) == e->adapter || adapters[i].name == e->adapter) {
        adapter_index = i;
        break;
      }
    }
  }
  screen = PickerScreen::ChangeAdapter;
}

void PickerModel::request_purge() {
  const PickerEntry* e = selected_entry();
  if (e == nullptr) return;
  // Locality is tested before rest, so an awake remote entry gets the local-only notice. Both
  // refusals leave the screen unchanged.
  if (!e->is_local) {
    notice = "! purge: local endpoints only (node-local records)";
  } else if (e->rest == EntryRest::Awake) {
    notice = "! purge: offline only \u2014 stop it first";
  } else {
    screen = PickerScreen::PurgeConfirm;
  }
}

void PickerModel::apply_adapter_change(const std::string& label) {
  const auto visible = visible_entries();
  // Goes through the visible list because selected_entry() gives read-only access and list_index
  // is not a position in entries.
  if (list_index < visible.size()) entries[visible[list_index]].adapter = label;
  screen = PickerScreen::Actions;
}

void PickerModel::remove_entry(const std::string& id) {
  // Erases each entry with this id, local or remote, not just the selected one.
  std::erase_if(entries, [&](const PickerEntry& e) { return e.id == id; });
  const std::size_t n = visible_entries().size();
  // The visible list is counted after the erase. With the cursor at 1 and one entry left, it moves
  // to 0.
  list_index = n == 0 ? 0 : std::min(list_index, n - 1);
}

// An id given on the command line is never checked on its way in, so it is
// checked here again before it can leave the picker.
bool PickerModel::id_ready() const {
  // The id is validated anew because an unset id_error means either a valid id or one not yet
  // checked.
  return !id_input.empty() && !id_error && proto::validate_endpoint_id(id_input).has_value();
}

std::optional<PickerOutcome> PickerModel::confirm_id() {
  // Gives an unchecked id its error text, so the user sees why the confirmation is refused. An id
  // with a stored error is already explained.
  if (!id_input.empty() && !id_error) check_id();
  if (!id_ready()) return std::nullopt;
  if (subnets.size() < 2) return new_endpoint_outcome();
  screen = PickerScreen::NewSubnet;
  subnet_index = 0;
  return std::nullopt;
}

std::optional<PickerOutcome> PickerModel::new_endpoint_outcome() const {
  if (!id_ready() || adapter_index >= adapters.size()) return std::nullopt;
  RunRequest r;
  r.adapter = adapter_choice_label(adapters[adapter_index]);
  r.id = id_input;
  // A subnet is named only where there was a choice between two or more; with none or one, the
  // field stays unset.
  if (subnets.size() >= 2 && subnet_index < subnets.size()) r.subnet = subnets[subnet_index];
  r.action = RunAction::Attach;
  return run_outcome(std::move(r));
}

// The entry's rest decides the outcome along with the action: Start on an awake entry attaches
// with Control, and View on one that is not awake becomes a run request.
std::optional<PickerOutcome> PickerModel::action_outcome(PickerAction action) const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr) return std::nullopt;
  const bool awake = e->rest == EntryRest::Awake;
  switch (action) {
    case PickerAction::Attach:
    case PickerAction::Start:
      if (!awake) return run_outcome(RunRequest{e->adapter, e->id, {}, {}, {}, {}, RunAction::Attach});
      return PickerOutcome{PickerOutcome::Attach{e->id, proto::AttachIntent::Control}};
    case PickerAction::View:
      if (!awake) return run_outcome(RunRequest{e->adapter, e->id, {}, {}, {}, {}, RunAction::View});
      return PickerOutcome{PickerOutcome::Attach{e->id, proto::AttachIntent::Viewer}};
    case PickerAction::Take:
      return PickerOutcome{PickerOutcome::Attach{e->id, proto::AttachIntent::Take}};
    case PickerAction::Wake:
      return PickerOutcome{PickerOutcome::Wake{e->id, e->node_id}};
    case PickerAction::SetShortcut:
      return PickerOutcome{PickerOutcome::WriteShortcut{ShortcutRequest{recorded_adapter(*e), e->id, {}, RunAction::Attach}}};
    // Fork, ResumeHistory, ChangeAdapter and InstantiateLocally end here, as they have no direct
    // outcome from this method.
    default:
      return std::nullopt;
  }
}

std::optional<PickerOutcome> PickerModel::headless_start_outcome() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr || e->rest == EntryRest::Awake) return std::nullopt;
  return run_outcome(RunRequest{e->adapter, e->id, {}, {}, {}, {}, RunAction::StartOnly});
}

std::optional<PickerOutcome> PickerModel::project_outcome(bool start_only) const {
  const PickerEntry* e = selected_entry();
  const auto rows = project_rows();
  if (e == nullptr || project_index >= rows.size()) return std::nullopt;
  RunRequest r{e->adapter, e->id, {}, {}, {}, {}, start_only ? RunAction::StartOnly : RunAction::Attach};
  // A row without a path leaves the project unset instead of passing an empty one.
  if (!rows[project_index].path.empty()) r.project = rows[project_index].path;
  return run_outcome(std::move(r));
}

// The highlighted row plays no part; the request equals the one action_outcome() builds for
// SetShortcut.
std::optional<PickerOutcome> PickerModel::project_shortcut_outcome() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr) return std::nullopt;
  return PickerOutcome{PickerOutcome::WriteShortcut{ShortcutRequest{recorded_adapter(*e), e->id, {}, RunAction::Attach}}};
}

std::optional<PickerOutcome> PickerModel::resume_outcome(bool start_only) const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr || session_index >= e->sessions.size()) return std::nullopt;
  const SessionLedgerRow& row = e->sessions[session_index];
  RunRequest r;
  // The session's own adapter goes before the entry's. A codex session under a claude entry
  // resumes with codex, while session_adapter stays unset if the row records none.
  r.adapter = row.adapter.value_or(e->adapter);
  r.id = e->id;
  r.resume_session = row.session_id;
  r.session_adapter = row.adapter;
  r.project = row.cwd;
  r.action = start_only ? RunAction::StartOnly : RunAction::Attach;
  return run_outcome(std::move(r));
}

std::optional<PickerOutcome> PickerModel::resume_shortcut_outcome() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr || session_index >= e->sessions.size()) return std::nullopt;
  return PickerOutcome{PickerOutcome::WriteShortcut{
      ShortcutRequest{recorded_adapter(*e), e->id, e->sessions[session_index].session_id, RunAction::Attach}}};
}

// Leaves the model as it is; apply_adapter_change() is what writes the new label into the entry.
std::optional<PickerOutcome> PickerModel::change_adapter_outcome() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr || adapter_index >= adapters.size()) return std::nullopt;
  return PickerOutcome{PickerOutcome::SetAdapter{e->id, adapter_choice_label(adapters[adapter_index])}};
}

// Tests only that an entry is selected; request_purge() checks that it is local and not awake
// before it opens PurgeConfirm.
std::optional<PickerOutcome> PickerModel::purge_outcome() const {
  const PickerEntry* e = selected_entry();
  if (e == nullptr) return std::nullopt;
  return PickerOutcome{PickerOutcome::Purge{e->id}};
}

}  // namespace kyt::cli
