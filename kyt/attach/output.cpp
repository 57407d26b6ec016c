/*
 * Writes the hosted program's output records to standard output and sets the terminal up before
 * and back after. A record not yet written is decoded, scanned for private mode switches and
 * passed on. The switches set the mouse flags that the input side reads, and a bit set of modes to
 * undo, from which the leave bytes are built. The connection state carries the next sequence
 * number and an escape sequence cut off at a record's end.
 */
#include "kyt/attach/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "kyt-cli/screen_code_filter.h"
#include "kyt-codec/base64.h"

namespace kyt::cli {

namespace {

constexpr char kOutEsc = '\x1b';
// Bounds what is carried between records: a longer unfinished sequence is dropped and its switch
// goes unnoticed.
constexpr std::size_t kMaxEscapeTail = 32;

// The tracked private modes, in the order their resets are written: the
// alternate screens first (leaving one moves the cursor back), the cursor
// last. Mode 25 is tracked the other way round: noted "on" when hidden.
constexpr std::array<std::uint16_t, 13> kTracked = {1049, 1047, 47,   1,    1000, 1002, 1003,
                                                    1005, 1006, 1015, 1004, 2004, 25};
constexpr std::uint16_t kCursorVisible = 25;

// The index serves as the bit number in `on_` and as the place in the reset order, so reordering
// the table changes both.
int tracked_index(std::uint16_t mode) {
  for (std::size_t i = 0; i < kTracked.size(); ++i) {
    if (kTracked[i] == mode) return static_cast<int>(i);
  }
  return -1;
}

void apply_mode(std::uint16_t mode, bool set, MouseModes& mouse, TerminalModes& modes) {
  // The three tracking modes share one flag, so the latest switch of any of them decides it.
  if (mode == 1000 || mode == 1002 || mode == 1003) mouse.mouse_tracking.store(set, std::memory_order_relaxed);
  if (mode == 1006) mouse.sgr_mouse.store(set, std::memory_order_relaxed);
  modes.note(mode, set);
}

// Notes the private modes switched in `data` (after the held tail) and
// keeps a new tail when a sequence is cut at its end.
void scan_modes(std::string_view data, ConnectionOutput& state, MouseModes& mouse, TerminalModes& modes) {
  if (state.escape_tail.empty() && std::memchr(data.data(), kOutEsc, data.size()) == nullptr) return;
  // Joining the tail first lets a split switch be seen: "\x1b[?10" in one record and "06h" in the
  // next read as mode 1006.
  std::string joined = std::move(state.escape_tail);
  state.escape_tail.clear();
  joined.append(data);
  const std::string_view all = joined;
  bool touched = false;
  std::size_t at = all.find(kOutEsc);
  while (at != std::string_view::npos) {
    const PrivateModeParse parsed = parse_private_mode(all.substr(at));
    if (const auto* done = std::get_if<PrivateModeComplete>(&parsed)) {
      for (std::uint16_t p : done->params) apply_mode(p, done->set, mouse, modes);
      touched = touched || !done->params.empty();
      at = all.find(kOutEsc, at + done->length);
      continue;
    }
    if (std::holds_alternative<PrivateModeIncomplete>(parsed)) {
      if (all.size() - at <= kMaxEscapeTail) state.escape_tail = std::string(all.substr(at));
      // Incomplete means the sequence runs to the end of the data, so no later escape is left to
      // find.
      break;
    }
    at = all.find(kOutEsc, at + 1);
  }
  if (touched) platform::set_console_leave_bytes(modes.leave_bytes());
}

}  // namespace

void TerminalModes::note(std::uint16_t mode, bool on) {
  const int index = tracked_index(mode);
  if (index < 0) return;
  // Hiding the cursor arrives as mode 25 off and is stored as a set bit, so that leaving writes
  // ?25h.
  const bool left_on = mode == kCursorVisible ? !on : on;
  const std::uint32_t bit = 1U << index;
  on_ = left_on ? (on_ | bit) : (on_ & ~bit);
}

std::string TerminalModes::leave_bytes() const {
  std::string out;
  for (std::size_t i = 0; i < kTracked.size(); ++i) {
    if ((on_ & (1U << i)) == 0) continue;
    out += fmt::format("\x1b[?{}{}", kTracked[i], kTracked[i] == kCursorVisible ? 'h' : 'l');
  }
  // Added even when no mode is on, so colours and text attributes are reset too.
  out += "\x1b[0m";
  return out;
}

PrivateModeParse parse_private_mode(std::string_view s) {
  if (s.size() <= 2) {
    if (s == "\x1b" || s == "\x1b[") return PrivateModeIncomplete{};
    return NotPrivateMode{};
  }
  if (!s.starts_with("\x1b[?")) return NotPrivateMode{};
  if (s.size() == 3) return PrivateModeIncomplete{};
  PrivateModeComplete out;
  std::uint32_t current = 0;
  bool digits = false;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Clamped rather than cut to 16 bits: 66585 would otherwise wrap to 1049 and pass for the
  // alternate screen.
  const auto stored = [&] { return static_cast<std::uint16_t>(std::min<std::uint32_t>(current, 65535)); };
  for (std::size_t i = 3; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      const std::uint32_t d = static_cast<std::uint32_t>(c - '0');
      // Saturates before the multiplication could overflow, however long the run of digits.
      current = current > (kMax - d) / 10 ? kMax : current * 10 + d;
      digits = true;
    } else if (c == ';') {
      // An empty parameter before a semicolon counts as 0, while one before the final letter is
      // left out: "\x1b[?;25h" gives 0 and 25, "\x1b[?25;h" only 25.
      out.params.push_back(stored());
      current = 0;
      digits = false;
    } else if (c == 'h' || c == 'l') {
      if (digits) out.params.push_back(stored());
      out.length = i + 1;
      out.set = c == 'h';
      return out;
    } else {
      return NotPrivateMode{};
    }
  }
  return PrivateModeIncomplete{};
}

std::vector<proto::AttachRecord> read_attach_record(proto::AttachLineReader& lines, std::string_view bytes) {
  return lines.feed(bytes);
}

ConsoleWrite stdout_writer() {
  const auto write = [](std::string_view text) -> std::expected<void, std::string> {
    auto written = platform::write_fully(STDOUT_FILENO, text);
    if (!written) return std::unexpected(written.error().message());
    return {};
  };
  if (platform::is_console(STDOUT_FILENO)) return write;
  // No terminal reads this output: its text only, without the codes that
  // drive a screen.
  return [write, filter = std::make_shared<ScreenCodeFilter>()](std::string_view text) {
    const std::string plain = filter->feed(text);
    return plain.empty() ? std::expected<void, std::string>{} : write(plain);
  };
}

std::expected<void, std::string> write_output_record(const proto::AttachOutput& record, ConnectionOutput& state,
                                                     MouseModes& mouse, TerminalModes& modes,
                                                     const ConsoleWrite& write) {
  // A record that comes again is skipped: with next_seq at 8, 7 is ignored. Gaps are accepted, so
  // 12 is written and moves next_seq to 13.
  if (record.seq < state.next_seq) return {};
  auto data = proto::base64_decode(record.data_b64);
  if (!data) {
    return std::unexpected(
        fmt::format("decode output: {}", proto::base64_error_text(record.data_b64).value_or("invalid base64")));
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // Scanned before the write, so the leave bytes already cover a mode when the terminal is told to
  // switch it on.
  scan_modes(text, state, mouse, modes);
  if (auto written = write(text); !written) return std::unexpected(fmt::format("write: {}", written.error()));
  // Moves on only after a successful write, so a record that failed is not skipped if it comes
  // again.
  state.next_seq = record.seq + 1;
  state.output_seen = true;
  return {};
}

void on_size_record(const proto::AttachSize& size, ConnectionOutput& state,
                    std::optional<platform::ConsoleSize> console, const ConsoleWrite& write) {
  if (state.last_size && *state.last_size == size) return;
  // Stored even when no notice is due, so the notice appears at most once per change of size.
  state.last_size = size;
  if (!console || (console->cols == size.cols && console->rows == size.rows)) return;
  (void)write(fmt::format("\r\n[viewing {}x{} — your terminal is {}x{}]\r\n", size.cols, size.rows, console->cols,
                          console->rows));
}

ConsoleModes set_up_console(bool viewer, TerminalModes& modes, const ConsoleWrite& write) {
  ConsoleModes console;
  console.stdout_console = platform::is_console(STDOUT_FILENO);
  if (!platform::is_console(STDIN_FILENO)) return console;
  platform::restore_console_on_fatal_signals();
  if (auto raw = platform::RawConsole::enter(STDIN_FILENO, platform::RawOptions{viewer})) {
    console.raw.emplace(std::move(*raw));
  }
  if (!viewer && console.stdout_console) {
    (void)write("\x1b[?1000h\x1b[?1006h");
    // Only the modes to undo are noted, not the mouse flags: wheel events are decoded but not
    // forwarded until the hosted program asks for them itself.
    modes.note(1000, true);
    modes.note(1006, true);
  }
  platform::set_console_leave_bytes(modes.leave_bytes());
  return console;
}

void restore_console(ConsoleModes& console, const TerminalModes& modes, const ConsoleWrite& write) {
  // The modes are undone while the leave bytes are still registered, so they are not forgotten
  // before the terminal has been told.
  if (console.stdout_console) (void)write(modes.leave_bytes());
  platform::set_console_leave_bytes("");
  if (console.raw) console.raw->restore();
  // Emptied so that a second call does not restore the console mode again.
  console.raw.reset();
}

}  // namespace kyt::cli
