#pragma once
// The output side of a terminal attach: attach-stream bytes into records,
// the session's output written to the person's terminal unchanged, the
// private modes that output switches watched, the size notice, and the
// terminal's modes for the attach and their restore.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyt-platform/console_mode.h"
#include "kyt-proto/attach_record.h"

namespace kyt::cli {

// What the hosted program asked of mouse reporting: a tracking mode (1000,
// 1002 or 1003; the last set or reset of any wins) and SGR reports (1006).
// Written by the attach loop, read by the input thread.
struct MouseModes {
  std::atomic<bool> mouse_tracking{false};
  std::atomic<bool> sgr_mouse{false};
};

// The private modes ("ESC [ ? n h" / "l") that are switched on in the
// person's terminal, by the session's output or by the attach itself, so
// the restore can switch off what was left on.
class TerminalModes {
 public:
  // Notes a set (`on`) or reset of private mode `mode`; modes that are not
  // tracked are ignored.
  void note(std::uint16_t mode, bool on);
  // The bytes that switch off every tracked mode left on (the alternate
  // screen first, the cursor shown last), then reset the colours.
  std::string leave_bytes() const;

 private:
  std::uint32_t on_ = 0;  // one bit per tracked mode
};

struct PrivateModeComplete {
  std::vector<std::uint16_t> params;
  std::size_t length = 0;  // up to and including the final byte
  bool set = false;        // "h"; "l" resets
  bool operator==(const PrivateModeComplete&) const = default;
};
struct PrivateModeIncomplete {
  bool operator==(const PrivateModeIncomplete&) const = default;
};
struct NotPrivateMode {
  bool operator==(const NotPrivateMode&) const = default;
};
using PrivateModeParse = std::variant<PrivateModeComplete, PrivateModeIncomplete, NotPrivateMode>;

// Reads "ESC [ ? p ; p … h|l" at the start of `s`.
PrivateModeParse parse_private_mode(std::string_view s);

// The records of the complete lines in `bytes`, after the line held by
// `lines`; undecodable lines are skipped.
std::vector<proto::AttachRecord> read_attach_record(proto::AttachLineReader& lines, std::string_view bytes);

// The output state of one connection, new at every connect.
struct ConnectionOutput {
  proto::AttachLineReader lines;
  std::string escape_tail;  // an unfinished sequence from the previous record, at most 32 bytes
  std::uint64_t next_seq = 0;
  bool output_seen = false;
  std::optional<proto::AttachSize> last_size;
};

// Writes to the person's terminal; the error text of a failed write.
using ConsoleWrite = std::function<std::expected<void, std::string>(std::string_view)>;

// Standard output, whole writes; when it is no terminal, the text only
// (ScreenCodeFilter).
ConsoleWrite stdout_writer();

// The output step: drops a repeated record, decodes it ("decode output:
// {}"), notes the private modes it switches, writes it ("write: {}") and
// moves the sequence on. The error text ends the attach.
std::expected<void, std::string> write_output_record(const proto::AttachOutput& record, ConnectionOutput& state,
                                                     MouseModes& mouse, TerminalModes& modes,
                                                     const ConsoleWrite& write);

// The size step: once per distinct session size, when the terminal's size
// (`console`) is known and differs, writes the viewing notice.
void on_size_record(const proto::AttachSize& size, ConnectionOutput& state,
                    std::optional<platform::ConsoleSize> console, const ConsoleWrite& write);

// What the attach changed in the person's terminal.
struct ConsoleModes {
  std::optional<platform::RawConsole> raw;
  bool stdout_console = false;
};

// Raw mode on a terminal standard input (a viewer keeps Ctrl-C as an
// interrupt, having no other way out), and for control mouse reports on
// (1000 and 1006) so the wheel and a right click reach the attach.
ConsoleModes set_up_console(bool viewer, TerminalModes& modes, const ConsoleWrite& write);

// Switches off what was left on (written to a terminal standard output only)
// and puts the terminal's settings back. Failures are ignored.
void restore_console(ConsoleModes& console, const TerminalModes& modes, const ConsoleWrite& write);

}  // namespace kyt::cli
