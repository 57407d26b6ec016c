/*
 * Draws the picker by choosing one drawing function for the model's current screen; it splits the
 * buffer into bands, turns model data into styled lines and passes them to the term helpers. The
 * Actions, Projects and Resume screens share one frame with the confirmation panel on top, and the
 * two adapter screens share another. Highlights mostly come from comparing a loop position with an
 * index held in the model, so rows have to be built in the order the model counts them. The model
 * is read through const references, and changes to it have to happen between draws.
 */
#include "kyt-picker/picker_view.h"

#include <fmt/format.h>

#include <array>

#include "kyt-picker/shortcut_file.h"

namespace kyt::cli {

namespace {

using term::Band;
using term::Line;
using term::Rect;
using term::Span;
namespace pc = picker_color;

constexpr term::CellStyle kPlain{};

term::CellStyle grey() { return term::fg(pc::kDarkGrey); }
term::CellStyle cyan_bold() { return term::bold(term::fg(pc::kCyan)); }

Line plain(std::string text) { return Line{Span{std::move(text), kPlain}}; }

// The size is read anew on each draw, so the layout follows a buffer whose size has changed.
Rect whole(const term::CellBuffer& buf) { return Rect{0, 0, buf.cols(), buf.rows()}; }

// The one line is passed as a span of length 1 that points at the caller's object, so no vector is
// built for it.
void draw_line(term::CellBuffer& buf, Rect area, const Line& line) { term::draw_lines(buf, area, std::span(&line, 1)); }

void draw_box_lines(term::CellBuffer& buf, Rect area, std::string_view title, const std::vector<Line>& lines) {
  term::draw_lines(buf, term::draw_box(buf, area, title), lines);
}

// The separator is added once `out` holds text, so {"a", "b"} with ", " gives "a, b", and an empty
// first name does not leave a separator at the front.
std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// The description text's lines.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A text with n newlines gives n + 1 lines. "a\n" gives "a" and an empty line, and an empty text
  // gives one empty line, so the result has at least one element.
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// ---- Screens of the new-endpoint road.

void draw_start(term::CellBuffer& buf, const PickerModel& m) {
  draw_box_lines(buf, whole(buf), "What kind of endpoint?",
                 {item_line("Create new", m.start_choice == 0), item_line("Pick existing", m.start_choice == 1)});
}

void draw_adapter_screen(term::CellBuffer& buf, const PickerModel& m, std::string_view title, std::string_view legend) {
  static constexpr std::array kBands{Band::rest(), Band::fixed(1)};
  const auto bands = term::split_rows(whole(buf), kBands);
  draw_box_lines(buf, bands[0], title, adapter_choice_items(m));
  draw_line(buf, bands[1], hint_paragraph(legend));
}

void draw_new_id(term::CellBuffer& buf, const PickerModel& m) {
  // With no adapters, or an index past the end, the name stays empty instead of reading outside
  // the list.
  const std::string choice =
      m.adapter_index < m.adapters.size() ? adapter_choice_label(m.adapters[m.adapter_index]) : "";
  // The underscore after the typed id serves as the cursor and is not part of the id.
  std::vector<Line> lines{plain("Enter an endpoint id. Alphanumeric + hyphen + underscore only."), Line{},
                          Line{Span{"id: ", kPlain}, Span{m.id_input + "_", term::bold(kPlain)}}};
  // An invalid id takes precedence over a taken one, so at most one message shows. The error is
  // red; the taken id is a yellow warning that explains the consequence.
  if (m.id_error) {
    lines.emplace_back();
    lines.push_back(Line{Span{fmt::format("invalid: {}", *m.id_error), term::fg(pc::kRed)}});
  } else if (m.id_taken_on) {
    lines.emplace_back();
    lines.push_back(Line{Span{fmt::format("! '{}' is taken on {}", m.id_input, *m.id_taken_on),
                              term::fg(pc::kYellow)}});
    lines.push_back(Line{Span{"  ids are unique across a subnet: this one would not be listed there", term::fg(pc::kYellow)}});
  }
  draw_box_lines(buf, whole(buf), fmt::format("New {} endpoint", choice), lines);
}

void draw_new_subnet(term::CellBuffer& buf, const PickerModel& m) {
  static constexpr std::array kBands{Band::rest(), Band::fixed(1)};
  const auto bands = term::split_rows(whole(buf), kBands);
  std::vector<Line> items;
  for (std::size_t i = 0; i < m.subnets.size(); ++i) items.push_back(item_line(m.subnets[i], i == m.subnet_index));
  // The title repeats the id held from the id screen, so the user sees which endpoint the subnet
  // is for.
  draw_box_lines(buf, bands[0], fmt::format("Home subnet for {}:", m.id_input), items);
  draw_line(buf, bands[1],
            hint_paragraph("select home subnet \u00B7 \u2191\u2193 move \u00B7 Enter select \u00B7 Esc back"));
}

// ---- The List screen.

Line category_line(const PickerModel& m) {
  // The tabs appear in the order of kTabs, not in an order taken from the model; the model
  // supplies the labels and says which tab is active.
  Line line{Span{"[ ", kPlain}};
  constexpr std::array kTabs{ListCategory::Project, ListCategory::Here, ListCategory::Subnets};
  for (std::size_t i = 0; i < kTabs.size(); ++i) {
    if (i > 0) line.push_back(Span{" | ", kPlain});
    line.push_back(Span{m.category_label(kTabs[i]), kTabs[i] == m.category ? cyan_bold() : grey()});
  }
  line.push_back(Span{" ]", kPlain});
  return line;
}

// `visible` holds indices into `m.entries`, while `list_index` is a position within `visible`.
// With visible = {0, 2, 5} and list_index 1, the highlighted row is m.entries[2]. Group headers
// are extra lines that the index does not count.
std::vector<Line> entry_list_lines(const PickerModel& m, const std::vector<std::size_t>& visible) {
  std::vector<Line> lines;
  const term::CellStyle header = term::dim(grey());
  for (std::size_t pos = 0; pos < visible.size(); ++pos) {
    const PickerEntry& e = m.entries[visible[pos]];
    // A header is written when the group differs from that of the row before, so entries of one
    // group must be adjacent in `visible`; the order A, B, A would show header A twice. The
    // subnets under the header are those of the group's first visible entry.
    if (pos == 0 || m.entries[visible[pos - 1]].group != e.group) {
      lines.push_back(Line{Span{e.group, header}});
      if (!e.subnets.empty()) lines.push_back(Line{Span{"  \u2514\u2500 " + joined(e.subnets, ", "), header}});
    }
    const bool selected = pos == m.list_index;
    // The status square keeps its own colour on the selected row, so selection does not hide the
    // status.
    lines.push_back(Line{Span{selected ? "\u276F " : "  ", cyan_bold()}, status_glyph_span(e),
                         Span{" " + e.id, selected ? cyan_bold() : kPlain}});
  }
  return lines;
}

std::vector<Line> description_lines(const PickerEntry& e) {
  const EndpointStatus status = entry_status(e);
  const std::vector<std::string> names = entry_project_names(e);
  std::vector<Line> lines{
      Line{Span{"status: ", grey()},
           Span{std::string(status_word(status)), term::bold(term::fg(status_color_of(status)))}},
      Line{Span{"harness: ", grey()}, Span{e.adapter, kPlain}},
      Line{Span{"project history: ", grey()}, Span{names.empty() ? "(none)" : joined(names, ", "), kPlain}},
      Line{},
  };
  if (e.description.empty()) {
    lines.push_back(plain("(no description)"));
  } else {
    // The loop keeps the temporary vector alive until it ends, so its strings can be moved out
    // instead of copied.
    for (std::string& l : text_lines(e.description)) lines.push_back(plain(std::move(l)));
  }
  return lines;
}

void draw_list(term::CellBuffer& buf, const PickerModel& m) {
  static constexpr std::array kBands{Band::fixed(1), Band::rest(), Band::fixed(1), Band::fixed(1)};
  const auto bands = term::split_rows(whole(buf), kBands);
  draw_line(buf, bands[0], category_line(m));
  const auto [left, right] = term::split_halves(bands[1]);
  const std::vector<std::size_t> visible = m.visible_entries();
  const Rect list_area = term::draw_box(buf, left, "Available endpoints:");
  if (visible.empty()) {
    draw_line(buf, list_area, plain("no endpoints \u2014 press n to create"));
  } else {
    const std::vector<Line> lines = entry_list_lines(m, visible);
    term::draw_lines(buf, list_area, lines);
  }
  const Rect description = term::draw_box(buf, right, "Description");
  // The index is checked against the visible rows, since the list may be empty or shorter than the
  // index. Without a selection the description box stays blank and the purge hint is left out.
  const PickerEntry* selected = m.list_index < visible.size() ? &m.entries[visible[m.list_index]] : nullptr;
  if (selected != nullptr) {
    const std::vector<Line> lines = description_lines(*selected);
    term::draw_wrapped(buf, description, lines);
  }
  // What the squares of the list stand for, under it.
  draw_line(buf, bands[2], hint_paragraph(status_marks_legend()));
  // The filter line holds the bottom row while typing and for as long as filter text remains. The
  // early return means neither the legend nor a notice is drawn in that case.
  if (m.filter_mode || !m.filter.empty()) {
    draw_line(buf, bands[3],
              Line{Span{"/", term::fg(pc::kCyan)}, Span{m.filter, kPlain}, Span{"_", term::bold(kPlain)}});
    return;
  }
  std::string legend =
      "\u2190\u2192 category \u00B7 \u2191\u2193 item \u00B7 enter confirm \u00B7 esc back \u00B7 / filter \u00B7 n "
      "new";
  // The purge key is offered just for a local entry that is suspended or offline, not for one that
  // is awake or on another node.
  if (selected != nullptr && selected->is_local && selected->rest != EntryRest::Awake) legend += " \u00B7 x purge";
  draw_line(buf, bands[3], footer_with_notice(m, legend));
}

// ---- The confirmation screens.

constexpr std::string_view kHeadlessKey = " \u00B7 h headless";
// The key hints begin with their own separator, so they can be appended to a legend as they are.
constexpr std::string_view kShortcutKey = " \u00B7 s shortcut";

void draw_panel_screen(term::CellBuffer& buf, const PickerModel& m, std::string_view title, std::vector<Line> items,
                       std::string legend) {
  // render_confirm_panel builds five lines, so a band of seven rows leaves two for its box. Adding
  // a line to that panel means making this band taller.
  static constexpr std::array kBands{Band::fixed(7), Band::rest(), Band::fixed(1)};
  const auto bands = term::split_rows(whole(buf), kBands);
  render_confirm_panel(buf, m, bands[0]);
  draw_box_lines(buf, bands[1], title, items);
  // The hints are added to this function's own copy of the legend. A notice replaces the whole
  // legend, these hints included.
  if (m.quick_keys_allowed()) legend += kHeadlessKey;
  if (m.shortcut_key_allowed()) legend += kShortcutKey;
  draw_line(buf, bands[2], footer_with_notice(m, legend));
}

void draw_actions(term::CellBuffer& buf, const PickerModel& m) {
  std::vector<Line> items;
  // The offered actions are asked for once and kept, so the loop bound and the labels come from
  // the same list that `action_index` is compared with.
  const auto actions = m.offered_actions();
  for (std::size_t i = 0; i < actions.size(); ++i)
    items.push_back(item_line(action_label(m, actions[i]), i == m.action_index));
  draw_panel_screen(buf, m, "Options", std::move(items), "\u2191\u2193 option \u00B7 enter confirm \u00B7 esc back");
}

void draw_projects(term::CellBuffer& buf, const PickerModel& m) {
  std::vector<Line> items;
  const auto rows = m.project_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) items.push_back(item_line(rows[i].label, i == m.project_index));
  // The placeholder is a plain line, not an item line, so it carries no selection marker.
  if (rows.empty()) items.push_back(plain("(no project history)"));
  draw_panel_screen(buf, m, "Choose project:", std::move(items),
                    "\u2191\u2193 project \u00B7 enter start \u00B7 esc back");
}

void draw_resume(term::CellBuffer& buf, const PickerModel& m) {
  std::vector<Line> items;
  if (const PickerEntry* e = m.selected_entry()) {
    for (std::size_t i = 0; i < e->sessions.size(); ++i)
      items.push_back(item_line(format_session_row(e->sessions[i]), i == m.session_index));
  }
  // Testing `items` instead of the entry's sessions covers two cases at once: no selected entry,
  // and an entry without sessions.
  if (items.empty()) items.push_back(plain("(no prior sessions in the ledger)"));
  draw_panel_screen(buf, m, "Resume from a prior session:", std::move(items),
                    "\u2191\u2193 session \u00B7 enter resume \u00B7 esc back");
}

void draw_purge_confirm(term::CellBuffer& buf, const PickerModel& m) {
  static constexpr std::array kBands{Band::rest(), Band::fixed(1)};
  const auto bands = term::split_rows(whole(buf), kBands);
  const PickerEntry* e = m.selected_entry();
  // With no selected entry the id is empty and the screen is still drawn, with "Purge ?" as its
  // question.
  const std::string id = e != nullptr ? e->id : std::string();
  const std::vector<Line> lines{
      Line{Span{"Purge ", kPlain}, Span{id, term::bold(kPlain)}, Span{"?", kPlain}},
      Line{},
      plain(fmt::format("This removes EVERY node-local record for '{}' \u2014 perch, session history, visibility "
                        "rows. Irreversible.",
                        id)),
  };
  term::draw_wrapped(buf, term::draw_box(buf, bands[0], "Purge endpoint"), lines);
  draw_line(buf, bands[1], footer_with_notice(m, "enter purge \u00B7 esc back"));
}

}  // namespace

term::Line item_line(std::string_view text, bool selected) {
  // The shared helper settles the marker and the text; just the style is chosen here.
  const ListItemLine item = cli::list_item_line(text, selected);
  return Line{Span{item.text, item.highlighted ? cyan_bold() : kPlain}};
}

term::Color status_color_of(EndpointStatus status) {
  // There is no default label, so a compiler can warn when a new status has no case. Unbound
  // leaves the switch and gets the red below, as would a value without a case.
  switch (status) {
    case EndpointStatus::Offline:
    case EndpointStatus::Suspended:
      return pc::kDarkGrey;
    case EndpointStatus::Online:
      return pc::kGreen;
    case EndpointStatus::OnlineHarnessOnly:
      return pc::kAmber;
    case EndpointStatus::OnlineControlled:
      return pc::kBlue;
    case EndpointStatus::Unbound:
      break;
  }
  return pc::kRed;
}

term::Span status_glyph_span(const PickerEntry& entry) {
  const EndpointStatus status = entry_status(entry);
  return Span{status_glyph(status, false), term::fg(status_color_of(status))};
}

term::Line hint_paragraph(std::string_view text) { return Line{Span{std::string(text), grey()}}; }

term::Line footer_with_notice(const PickerModel& model, std::string_view legend) {
  if (model.notice) return Line{Span{*model.notice, term::fg(pc::kYellow)}};
  return hint_paragraph(legend);
}

std::vector<term::Line> adapter_choice_items(const PickerModel& model) {
  if (model.adapters.empty()) return {plain(std::string(kNoHarnessAdaptersLine))};
  std::vector<Line> out;
  // picker_tree_lines marks the highlighted line itself, so the loop does not compare its position
  // with `adapter_index`; lines need not match adapters one to one.
  for (const ListItemLine& item : picker_tree_lines(model.adapters, model.adapter_index))
    out.push_back(Line{Span{item.text, item.highlighted ? cyan_bold() : kPlain}});
  return out;
}

std::vector<std::string> entry_project_names(const PickerEntry& entry) {
  if (entry.project_history.empty()) return entry.recent_projects;
  return context::disambiguate_project_labels(entry.project_history);
}

std::string action_label(const PickerModel& model, PickerAction action) {
  switch (action) {
    case PickerAction::Attach:
      return "Attach now";
    case PickerAction::Start:
      return "Start now";
    case PickerAction::View:
      return "View now (read-only)";
    case PickerAction::Take:
      return "Kick controller and take control";
    case PickerAction::ResumeHistory:
      return "Resume from history";
    case PickerAction::Wake:
      return "Wake now";
    case PickerAction::ChangeAdapter:
      return "Change harness adapter";
    case PickerAction::InstantiateLocally:
      return "Instantiate locally";
    case PickerAction::Fork:
      return fmt::format("Fork endpoint here --> {}", model.cwd);
    case PickerAction::SetShortcut: {
      // The file name is built from the selected entry's adapter and id. Without a selection it is
      // empty and the label ends in the slash after the directory.
      const PickerEntry* e = model.selected_entry();
      const std::string file =
          e != nullptr ? shortcut_file_name(shortcut_basename_for(e->adapter), e->id) : std::string();
      return fmt::format("Set shortcut here --> {}/{}", model.cwd, file);
    }
    case PickerAction::None:
      break;
  }
  return "";
}

void render_confirm_panel(term::CellBuffer& buf, const PickerModel& m, term::Rect area) {
  const PickerEntry* e = m.selected_entry();
  if (e == nullptr) return;
  // The tests run in the same order as in entry_status, so the word agrees with the square beside
  // it. The online statuses share the word "online"; the square's colour and the control line tell
  // them apart.
  std::string word = "online";
  if (e->rest == EntryRest::Offline) {
    word = "offline";
  } else if (e->rest == EntryRest::Suspended) {
    word = "suspended";
  } else if (e->unbound) {
    word = "unbound";
  }
  // Stays empty unless the entry is awake. A named controller goes before local control, and the
  // viewers come last: controller "n1" with 2 viewers gives "controlled by n1 (+2 viewing)", and 2
  // viewers alone give "(+2 viewing)".
  std::string control;
  if (e->rest == EntryRest::Awake) {
    const std::string viewing = e->viewer_count > 0 ? fmt::format("(+{} viewing)", e->viewer_count) : "";
    if (e->controller) {
      control = fmt::format("controlled by {}", *e->controller);
    } else if (e->controlled) {
      control = "controlled locally";
    }
    if (!viewing.empty()) control = control.empty() ? viewing : control + " " + viewing;
  }
  const std::vector<std::string> names = entry_project_names(*e);
  // The control line is kept even when its text is empty, so the adapter and the project history
  // stay on the same rows whatever the entry's state.
  const std::vector<Line> lines{
      Line{Span{e->id, term::bold(kPlain)}},
      Line{status_glyph_span(*e),
           Span{fmt::format(" {} \u2022 {}", word, e->is_local ? "LOCAL" : e->node_display), kPlain}},
      plain(control),
      plain(e->adapter),
      plain("Project history: " + (names.empty() ? std::string("(none)") : joined(names, ", "))),
  };
  draw_box_lines(buf, area, "Confirm selection", lines);
}

void render_picker(term::CellBuffer& buf, const PickerModel& model) {
  // Each case returns straight from its drawing function, so one screen is drawn per call. A new
  // PickerScreen value needs a case here, or the buffer is left untouched.
  switch (model.screen) {
    case PickerScreen::Start:
      return draw_start(buf, model);
    case PickerScreen::NewAdapter:
      return draw_adapter_screen(buf, model, "Choose your harness adapter for this endpoint:",
                                 "\u2191\u2193 adapter \u00B7 enter choose \u00B7 esc back");
    case PickerScreen::NewId:
      return draw_new_id(buf, model);
    case PickerScreen::NewSubnet:
      return draw_new_subnet(buf, model);
    case PickerScreen::List:
      return draw_list(buf, model);
    case PickerScreen::Actions:
      return draw_actions(buf, model);
    case PickerScreen::Projects:
      return draw_projects(buf, model);
    case PickerScreen::Resume:
      return draw_resume(buf, model);
    case PickerScreen::ChangeAdapter:
      return draw_adapter_screen(buf, model, "Change harness adapter (applies to this endpoint):",
                                 "\u2191\u2193 adapter \u00B7 enter apply + back to confirm \u00B7 esc cancel");
    case PickerScreen::PurgeConfirm:
      return draw_purge_confirm(buf, model);
  }
}

}  // namespace kyt::cli
