#pragma once
// The endpoint picker's view: draws the model's current screen into a cell
// buffer. A pure function of the model; it keeps nothing between calls.
#include <string>
#include <string_view>
#include <vector>

#include "kyt-picker/picker_model.h"
#include "kyt-term/cell_buffer.h"
#include "kyt-term/layout.h"
#include "kyt-term/widgets.h"

namespace kyt::cli {

// The picker's colours.
namespace picker_color {
inline constexpr term::Color kDarkGrey = term::Color::indexed(8);
inline constexpr term::Color kCyan = term::Color::indexed(6);
inline constexpr term::Color kGreen = term::Color::indexed(2);
inline constexpr term::Color kBlue = term::Color::indexed(4);
inline constexpr term::Color kRed = term::Color::indexed(1);
inline constexpr term::Color kYellow = term::Color::indexed(3);
inline constexpr term::Color kAmber = term::Color::rgb(255, 176, 0);
}  // namespace picker_color

// Draws the screen the model names over the whole buffer (which starts
// blank).
void render_picker(term::CellBuffer& buf, const PickerModel& model);

// A list item: "❯ " and the text in cyan and bold when selected, else two
// blanks and the text.
term::Line item_line(std::string_view text, bool selected);

// The entry's status square in its status colour.
term::Span status_glyph_span(const PickerEntry& entry);

// The colour of a status in the picker.
term::Color status_color_of(EndpointStatus status);

// A footer holding `text` in dark grey.
term::Line hint_paragraph(std::string_view text);

// The model's notice in yellow when there is one, else the legend in dark
// grey.
term::Line footer_with_notice(const PickerModel& model, std::string_view legend);

// The items of the adapter lists (NewAdapter and ChangeAdapter).
std::vector<term::Line> adapter_choice_items(const PickerModel& model);

// The project names shown for an entry: its history's labels told apart by
// their folders, or its recent project keys when it has no history.
std::vector<std::string> entry_project_names(const PickerEntry& entry);

// The label of an action as the Options list shows it.
std::string action_label(const PickerModel& model, PickerAction action);

// Draws the "Confirm selection" panel of the selected entry into `area`
// (nothing without one).
void render_confirm_panel(term::CellBuffer& buf, const PickerModel& model, term::Rect area);

}  // namespace kyt::cli
