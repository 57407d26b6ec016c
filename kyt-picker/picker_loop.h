#pragma once
// The endpoint picker as a whole: loads its data, takes the terminal into
// full screen, draws and handles keys until a choice is confirmed, leaves
// the full screen and launches the choice.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-picker/picker_keys.h"
#include "kyt-picker/picker_model.h"
#include "kyt-picker/shortcut_file.h"

namespace kyt::cli {

// One event of the terminal: a key press, or anything else (a resize, a
// paste, a mouse report), which only redraws.
struct PickerEvent {
  std::optional<PickerKey> key;
  bool resized = false;
  int end_signal = 0;  // SIGINT, SIGTERM or SIGHUP arrived: the picker ends
};

// The terminal as the loop uses it; the real one is the process's tty.
class PickerTerminal {
 public:
  virtual ~PickerTerminal() = default;
  // The size in columns and rows.
  virtual std::pair<std::uint16_t, std::uint16_t> size() = 0;
  // Writes all of `bytes`; the error's text on failure.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // Waits for the next event; the error's text on failure.
  virtual std::expected<PickerEvent, std::string> next_event() = 0;
};

// What the loop carries out without leaving the full screen.
struct PickerEffects {
  // The purge's exit code.
  std::function<int(const std::string& id)> purge;
  std::function<std::expected<void, std::string>(const std::string& id, const std::string& adapter)> set_adapter;
  std::function<ShortcutOutcome(const ShortcutRequest& request)> write_shortcut;
};

// The loop ended because the process was asked to end by this signal.
struct PickerSignalled {
  int signal = 0;
  bool operator==(const PickerSignalled&) const = default;
};

// How the loop ended: an outcome that needs the normal console (Run,
// Attach, Wake or Quit), a signal, or an error text.
using PickerLoopEnd = std::variant<PickerOutcome, PickerSignalled, std::string>;

// Draws the model and handles events until a choice ends the loop.
// Shortcut, adapter and purge outcomes are carried out in place and leave
// a notice. The screen is drawn whole at the start, after a resize and after
// a purge (whose output lands under the picker); otherwise only changed
// cells are written.
PickerLoopEnd run_picker_loop(PickerModel& model, PickerTerminal& terminal, const PickerEffects& effects);

// Records `adapter` as the endpoint's adapter in its info.json; "info.json
// absent or unreadable" when there is none.
std::expected<void, std::string> set_info_adapter(const std::string& id, const std::string& adapter);

// The resume adapter check of a run that resumes a session recorded with
// `session_adapter`: passes when info.json already names it, else records
// it when it is a registered adapter. False (after printing why) when the
// run must not go ahead.
bool resume_adapter_check(const std::string& id, const std::string& session_adapter);

// The whole picker; the exit code (that of the launched command, when one
// is launched).
int run_picker(const std::optional<std::string>& adapter, const std::optional<std::string>& id);

}  // namespace kyt::cli
