/*
 * Runs the picker as a cycle of draw, wait and apply. Each round renders the model into a fresh
 * cell buffer, writes either the whole frame or its difference from the last one, and passes the
 * next key to handle_picker_key. Outcomes that need the console end the loop, while the others go
 * through the caller's effects and leave a notice in the model. Two further functions read and
 * record an endpoint's adapter in the store and work without the loop.
 */
#include "kyt-picker/picker_loop.h"

#include <fmt/format.h>

#include <filesystem>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt-picker/picker_view.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-term/cell_buffer.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

// Carries out an in-loop outcome; true when the screen must be drawn whole
// next time.
bool carry_out(PickerModel& m, const PickerOutcome& outcome, const PickerEffects& effects) {
  if (const auto* purge = std::get_if<PickerOutcome::Purge>(&outcome.value)) {
    const int code = effects.purge(purge->id);
    if (code == 0) {
      m.remove_entry(purge->id);
      m.notice = fmt::format("PURGED:{}", purge->id);
    } else {
      m.notice = fmt::format("! purge failed (rc {})", code);
    }
    // The confirmation screen is left whether or not the purge worked, and the notice tells which
    // it was.
    m.screen = PickerScreen::List;
    return true;
  }
  if (const auto* set = std::get_if<PickerOutcome::SetAdapter>(&outcome.value)) {
    // A failure leaves the model's adapter alone, so the picker does not show a change that was
    // not stored.
    if (auto done = effects.set_adapter(set->id, set->adapter); !done) {
      m.screen = PickerScreen::Actions;
      m.notice = fmt::format("! adapter change failed: {}", done.error());
    } else {
      m.apply_adapter_change(set->adapter);
      m.notice = fmt::format("\u2713 harness adapter set: {}", set->adapter);
    }
    return false;
  }
  if (const auto* shortcut = std::get_if<PickerOutcome::WriteShortcut>(&outcome.value)) {
    m.notice = shortcut_notice(effects.write_shortcut(shortcut->request));
  }
  return false;
}

bool ends_loop(const PickerOutcome& o) {
  return std::holds_alternative<PickerOutcome::Run>(o.value) ||
         std::holds_alternative<PickerOutcome::Attach>(o.value) ||
         std::holds_alternative<PickerOutcome::Wake>(o.value) || std::holds_alternative<PickerOutcome::Quit>(o.value);
}

}  // namespace

PickerLoopEnd run_picker_loop(PickerModel& model, PickerTerminal& terminal, const PickerEffects& effects) {
  std::optional<term::CellBuffer> previous;
  bool whole = true;
  while (true) {
    const auto [cols, rows] = terminal.size();
    term::CellBuffer frame(cols, rows);
    render_picker(frame, model);
    // A difference only makes sense against what the terminal shows now, so the first frame and
    // any frame after a disturbed screen are written in full.
    const std::string bytes = whole || !previous ? term::frame_full(frame) : term::frame_diff(*previous, frame);
    if (!bytes.empty()) {
      if (auto written = terminal.write(bytes); !written) return written.error();
    }
    // Kept only after the write has succeeded, so that it matches the terminal's contents.
    previous = std::move(frame);
    whole = false;

    auto event = terminal.next_event();
    if (!event) return event.error();
    // Tested before the key, so a signal ends the loop even if the event carries one.
    if (event->end_signal != 0) return PickerSignalled{event->end_signal};
    if (event->resized) whole = true;
    // An event without a key goes round to draw again and leaves the notice standing.
    if (!event->key) continue;
    const PickerKey& key = *event->key;
    if (key.kind == PickerKey::Kind::Char && key.ctrl && (key.ch == U'c' || key.ch == U'C'))
      return PickerOutcome{PickerOutcome::Quit{}};
    // Cleared before the key is applied, so a notice set by the key or its outcome lasts into the
    // next frame.
    model.notice.reset();
    auto outcome = handle_picker_key(model, key);
    if (!outcome) continue;
    if (ends_loop(*outcome)) return std::move(*outcome);
    // Only ever raises the flag; a false result must not cancel a full draw already due.
    if (carry_out(model, *outcome, effects)) whole = true;
  }
}

std::expected<void, std::string> set_info_adapter(const std::string& id, const std::string& adapter) {
  auto set = store::set_info_adapter(store::perch_dir(id), adapter);
  if (!set) return std::unexpected(set.error().message());
  return {};
}

bool resume_adapter_check(const std::string& id, const std::string& session_adapter) {
  // When the recorded adapter already matches, nothing is loaded or written.
  if (auto info = store::read_info_json(store::perch_dir(id)); info && info->adapter == session_adapter) return true;
  // Loaded before it is recorded, so an adapter that cannot be loaded never ends up in info.json.
  if (auto loaded = runtime::load_adapter(store::adapters_dir(), session_adapter); !loaded) {
    print_err(fmt::format(
        "RESUME_ADAPTER_UNREGISTERED:{}: the recorded session adapter '{}' is not an active registered adapter on "
        "this node ({}; kyt adapter add)\n",
        id, session_adapter, loaded.error().to_string()));
    return false;
  }
  if (auto set = set_info_adapter(id, session_adapter); !set) {
    print_err(fmt::format("RESUME_ADAPTER_STAMP_FAIL:{}: {}\n", id, set.error()));
    return false;
  }
  return true;
}

}  // namespace kyt::cli
