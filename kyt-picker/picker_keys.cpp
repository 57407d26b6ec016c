/*
 * Maps one key press to a change of the picker model, to an outcome for the caller, or to nothing.
 * handle_picker_key takes Ctrl+c first and then chooses by the current screen; the list and the
 * actions screen have helpers of their own. Moving between screens happens in the model and
 * returns nullopt, while a confirmed choice comes back as a PickerOutcome that is not carried out
 * here. Text entry is tested before letter commands, so the same letter can be input on one screen
 * and a command on another.
 */
#include "kyt-picker/picker_keys.h"

namespace kyt::cli {

namespace {

using Kind = PickerKey::Kind;

std::optional<PickerOutcome> quit() { return PickerOutcome{PickerOutcome::Quit{}}; }

// Only for screens without text entry; where text is typed, Backspace has to delete and is tested
// separately.
bool back(const PickerKey& k) { return k.kind == Kind::Esc || k.kind == Kind::Backspace; }
// Modifier keys are ignored (Ctrl+c aside, which handle_picker_key takes
// first): a letter held with Control is that letter.
bool is_char(const PickerKey& k, char32_t c) { return k.kind == Kind::Char && k.ch == c; }
// Zero means the key is no arrow up or down, which lets callers use the result as a condition.
int step_of(const PickerKey& k) { return k.kind == Kind::Up ? -1 : k.kind == Kind::Down ? 1 : 0; }
// A character a person typed into a text field (no controls).
bool typed(const PickerKey& k) { return k.kind == Kind::Char && k.ch >= 0x20 && k.ch != 0x7F; }

ListCategory next_category(ListCategory c, int step) {
  // Adding 3 keeps the sum from going negative before the remainder: from 0 a step of -1 gives (0
  // - 1 + 3) % 3 = 2. The cast back relies on the categories being numbered 0 to 2.
  const int n = (static_cast<int>(c) + step + 3) % 3;
  return static_cast<ListCategory>(n);
}

std::optional<PickerOutcome> list_key(PickerModel& m, const PickerKey& k) {
  // Filter mode takes every key and returns early, so '/', 'n' and 'x' become filter text here and
  // do not start a command.
  if (m.filter_mode) {
    if (typed(k)) {
      m.push_filter_char(k.ch);
    } else if (k.kind == Kind::Backspace) {
      m.pop_filter_char();
    } else if (const int step = step_of(k)) {
      m.move_list_cursor(step);
    } else if (k.kind == Kind::Enter || k.kind == Kind::Esc) {
      // Both keys only stop the typing; the filter text stays, and a second Enter then opens the
      // selected row.
      m.filter_mode = false;
    }
    return std::nullopt;
  }
  if (const int step = step_of(k)) {
    m.move_list_cursor(step);
  } else if (k.kind == Kind::Left || k.kind == Kind::Right) {
    m.category = next_category(m.category, k.kind == Kind::Left ? -1 : 1);
    // The cursor counts rows of the category shown, so an index from the old one would point at an
    // unrelated row.
    m.list_index = 0;
  } else if (k.kind == Kind::Enter) {
    // No entry is selected when the list has no row under the cursor; the actions screen must not
    // open without one.
    if (m.selected_entry() != nullptr) {
      m.screen = PickerScreen::Actions;
      m.action_index = 0;
    }
  } else if (is_char(k, U'/')) {
    m.filter_mode = true;
  } else if (is_char(k, U'n')) {
    m.begin_new_endpoint(false);
  } else if (is_char(k, U'x')) {
    m.request_purge();
  } else if (back(k)) {
    m.screen = PickerScreen::Start;
  }
  return std::nullopt;
}

std::optional<PickerOutcome> actions_key(PickerModel& m, const PickerKey& k) {
  if (const int step = step_of(k)) {
    m.move_action_cursor(step);
    return std::nullopt;
  }
  if (back(k)) {
    m.screen = PickerScreen::List;
    return std::nullopt;
  }
  // A key that is not allowed is swallowed: it gives no outcome and leaves the screen as it is.
  if (is_char(k, U'h')) return m.quick_keys_allowed() ? m.headless_start_outcome() : std::nullopt;
  if (is_char(k, U's')) return m.shortcut_key_allowed() ? m.action_outcome(PickerAction::SetShortcut) : std::nullopt;
  if (k.kind != Kind::Enter) return std::nullopt;
  const PickerAction action = m.selected_action();
  switch (action) {
    case PickerAction::Start:
      // A true result ends the key press without an outcome, so nothing is started yet; only a
      // start that needs no project is confirmed at once.
      if (m.start_needs_project()) return std::nullopt;
      return m.action_outcome(action);
    case PickerAction::ResumeHistory:
      m.screen = PickerScreen::Resume;
      // The session cursor is shared state and may still hold a position from an earlier visit.
      m.session_index = 0;
      return std::nullopt;
    case PickerAction::ChangeAdapter:
      m.begin_change_adapter();
      return std::nullopt;
    case PickerAction::InstantiateLocally:
      m.begin_new_endpoint(true);
      return std::nullopt;
    case PickerAction::Fork:
      m.begin_new_endpoint(false);
      return std::nullopt;
    case PickerAction::None:
      return std::nullopt;
    // Actions not named above need no further screen and become an outcome directly.
    default:
      return m.action_outcome(action);
  }
}

}  // namespace

std::optional<PickerOutcome> handle_picker_key(PickerModel& m, const PickerKey& k) {
  // Stands before the switch so that no screen, text fields included, can take Ctrl+c as a letter.
  // Both cases of the letter count.
  if (k.kind == Kind::Char && k.ctrl && (k.ch == U'c' || k.ch == U'C')) return quit();
  const int step = step_of(k);
  switch (m.screen) {
    case PickerScreen::Start:
      if (step != 0) {
        // Two choices and no wrapping: Up picks 0 and Down picks 1, whatever was picked before.
        m.start_choice = step < 0 ? 0 : 1;
      } else if (k.kind == Kind::Enter) {
        if (m.start_choice == 1) {
          m.screen = PickerScreen::List;
          m.list_index = 0;
        } else {
          m.screen = PickerScreen::NewAdapter;
        }
      } else if (back(k)) {
        return quit();
      }
      return std::nullopt;
    case PickerScreen::NewAdapter:
      if (step != 0) {
        m.move_adapter_cursor(step);
      } else if (k.kind == Kind::Enter) {
        // With an empty adapter list index 0 is already out of range, and Enter does nothing.
        if (m.adapter_index < m.adapters.size()) m.screen = PickerScreen::NewId;
      } else if (back(k)) {
        m.screen = PickerScreen::Start;
      }
      return std::nullopt;
    case PickerScreen::NewId:
      // Printable characters come first because they are all input here, letters such as 'h' and
      // 's' included. Backspace edits the id, which leaves Esc as the only way back.
      if (typed(k)) {
        m.push_id_char(k.ch);
      } else if (k.kind == Kind::Backspace) {
        m.pop_id_char();
      } else if (k.kind == Kind::Enter) {
        return m.confirm_id();
      } else if (k.kind == Kind::Esc) {
        m.screen = PickerScreen::NewAdapter;
      }
      return std::nullopt;
    case PickerScreen::NewSubnet:
      if (step != 0) {
        m.move_subnet_cursor(step);
      } else if (k.kind == Kind::Enter) {
        return m.new_endpoint_outcome();
      } else if (back(k)) {
        m.screen = PickerScreen::NewId;
      }
      return std::nullopt;
    case PickerScreen::List:
      return list_key(m, k);
    case PickerScreen::Actions:
      return actions_key(m, k);
    case PickerScreen::Projects:
      if (step != 0) {
        m.move_project_cursor(step);
      } else if (k.kind == Kind::Enter) {
        // The flag tells the two confirmations apart: Enter passes false, and 'h' passes true once
        // quick keys are allowed.
        return m.project_outcome(false);
      } else if (is_char(k, U'h')) {
        return m.quick_keys_allowed() ? m.project_outcome(true) : std::nullopt;
      } else if (is_char(k, U's')) {
        return m.shortcut_key_allowed() ? m.project_shortcut_outcome() : std::nullopt;
      } else if (back(k)) {
        m.screen = PickerScreen::Actions;
      }
      return std::nullopt;
    case PickerScreen::Resume:
      if (step != 0) {
        m.move_session_cursor(step);
      } else if (k.kind == Kind::Enter) {
        return m.resume_outcome(false);
      } else if (is_char(k, U'h')) {
        return m.quick_keys_allowed() ? m.resume_outcome(true) : std::nullopt;
      } else if (is_char(k, U's')) {
        return m.shortcut_key_allowed() ? m.resume_shortcut_outcome() : std::nullopt;
      } else if (back(k)) {
        m.screen = PickerScreen::Actions;
      }
      return std::nullopt;
    case PickerScreen::ChangeAdapter:
      if (step != 0) {
        // Moves the same adapter cursor as the NewAdapter screen.
        m.move_adapter_cursor(step);
      } else if (k.kind == Kind::Enter) {
        return m.change_adapter_outcome();
      } else if (back(k)) {
        m.screen = PickerScreen::Actions;
      }
      return std::nullopt;
    case PickerScreen::PurgeConfirm:
      // Only Enter confirms the purge; Esc and Backspace return to the list and other keys leave
      // the question standing.
      if (k.kind == Kind::Enter) return m.purge_outcome();
      if (back(k)) m.screen = PickerScreen::List;
      return std::nullopt;
  }
  // Every case above returns, so this is reached only by a screen value that none of them names.
  return std::nullopt;
}

}  // namespace kyt::cli
