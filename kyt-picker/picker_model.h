#pragma once
// The endpoint picker's model: everything the picker knows and shows, and
// the pure operations the event loop calls on key presses. No operation
// reads a file, starts a process or draws; a confirmed choice is returned
// as a PickerOutcome for the loop to carry out.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kyt-picker/picker_records.h"

namespace kyt::cli {

class PickerModel {
 public:
  // Builds the model. The adapter cursor starts at the first choice whose
  // label or name equals `adapter` (0 otherwise); `id` fills the id field
  // unchecked. The first screen is NewAdapter when an adapter or id is
  // given, else List when there are entries, else NewAdapter.
  static PickerModel make(std::string project_key, std::string project_name, std::string node_display, std::string cwd,
                          std::vector<AdapterChoice> adapters, std::vector<PickerEntry> entries,
                          std::vector<std::string> subnets, const std::optional<std::string>& adapter,
                          const std::optional<std::string>& id);

  // Indexes into `entries` of the entries the List screen shows, in order:
  // the current tab's entries by group then id (byte order), then, with a
  // filter, those whose id matches it, best score first.
  std::vector<std::size_t> visible_entries() const;
  // The visible entry at list_index, or nullptr.
  const PickerEntry* selected_entry() const;
  // The actions offered for the selected entry (none without one).
  std::vector<PickerAction> offered_actions() const;
  // The offered action at action_index, or PickerAction::None.
  PickerAction selected_action() const;
  // The rows of the Projects screen for the selected entry.
  std::vector<ProjectRow> project_rows() const;
  // Whether starting the selected entry needs a project choice; when it
  // does, the Projects screen opens at its first row.
  bool start_needs_project();
  // Whether "h" (start headless) acts on the current screen.
  bool quick_keys_allowed() const;
  // Whether "s" (write the shortcut) acts on the current screen: on the
  // options of any selected endpoint, and where "h" acts.
  bool shortcut_key_allowed() const;
  // "{project}/", "{node} (here)" or "Subnets".
  std::string category_label(ListCategory category) const;

  // Cursor moves by a step of -1 or +1, clamped to the list (no wrap).
  void move_list_cursor(int step);
  void move_action_cursor(int step);
  void move_project_cursor(int step);
  void move_session_cursor(int step);
  void move_adapter_cursor(int step);
  void move_subnet_cursor(int step);

  void push_filter_char(char32_t c);
  void pop_filter_char();
  void push_id_char(char32_t c);
  void pop_id_char();
  void begin_new_endpoint(bool prefill);
  void begin_change_adapter();
  void request_purge();
  void apply_adapter_change(const std::string& label);
  void remove_entry(const std::string& id);

  // Outcome builders: nullopt when their condition does not hold.
  std::optional<PickerOutcome> confirm_id();
  std::optional<PickerOutcome> new_endpoint_outcome() const;
  std::optional<PickerOutcome> action_outcome(PickerAction action) const;
  std::optional<PickerOutcome> headless_start_outcome() const;
  std::optional<PickerOutcome> project_outcome(bool start_only) const;
  std::optional<PickerOutcome> project_shortcut_outcome() const;
  std::optional<PickerOutcome> resume_outcome(bool start_only) const;
  std::optional<PickerOutcome> resume_shortcut_outcome() const;
  std::optional<PickerOutcome> change_adapter_outcome() const;
  std::optional<PickerOutcome> purge_outcome() const;

  std::string project_key;
  std::string project_name;
  std::string node_display;
  std::string cwd;
  std::vector<AdapterChoice> adapters;
  std::string id_input;
  std::vector<PickerEntry> entries;
  std::string filter;
  std::vector<std::string> subnets;
  std::optional<std::string> id_error;
  // The display text of another node whose registry row holds the id
  // being entered: taken there, so the new endpoint would not be listed in
  // the subnet (a collision). A warning; the id may still be taken.
  std::optional<std::string> id_taken_on;
  std::optional<std::string> notice;
  std::size_t start_choice = 0;
  std::size_t adapter_index = 0;
  std::size_t list_index = 0;
  std::size_t action_index = 0;
  std::size_t session_index = 0;
  std::size_t project_index = 0;
  std::size_t subnet_index = 0;
  bool filter_mode = false;
  ListCategory category = ListCategory::Project;
  PickerScreen screen = PickerScreen::NewAdapter;

 private:
  void check_id();
  // Sets id_taken_on for id_input.
  void note_id_taken();
  bool id_ready() const;
};

// "name:profile" or "name".
std::string adapter_choice_label(const AdapterChoice& choice);

// A cursor moved by `step` within a list of `len` items: clamped to
// [0, len - 1], 0 for an empty list.
std::size_t moved_cursor(std::size_t cursor, int step, std::size_t len);

// The last component of a path text (either slash), or the whole text when
// it has none.
std::string last_path_component(std::string_view path);

}  // namespace kyt::cli
