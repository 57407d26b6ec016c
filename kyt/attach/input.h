#pragma once
// The input side of a terminal attach: what the person types becomes Bytes
// messages for the attach loop, and Ctrl-B d becomes Detach.
//
// One input thread per attach (none for a viewer): `rc_event_thread` when
// standard input is a terminal (keys, mouse reports and pastes decoded, then
// turned back into the bytes a terminal sends), else `rc_stdin_pump` (raw
// bytes, for piped input). Only the terminal has the prefix Ctrl-B: Ctrl-B d
// detaches, Ctrl-B Ctrl-B sends one Ctrl-B, Ctrl-B and anything else sends
// both. Piped input is data: every byte of it goes to the program as it is,
// 0x02 included, and its end detaches.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kyt-term/key_decoder.h"
#include "kyt/attach/output.h"

namespace kyt::cli {

// One message of the input channel.
struct InputBytes {
  std::string bytes;  // never empty
  bool operator==(const InputBytes&) const = default;
};
struct InputDetach {
  bool operator==(const InputDetach&) const = default;
};
using AttachInput = std::variant<InputBytes, InputDetach>;

// The channel from the input thread to the attach loop. The thread holds
// the sending side and closes it when it ends; the loop takes without
// blocking and drops the receiving side when the attach is over, after
// which sends fail. A send waits while the bytes queued reach the bound:
// input the attach cannot pass on yet (the program does not read it) stays
// unread where it came from. A waker, when set, is called after every send
// so a loop waiting for other events wakes at once.
inline constexpr std::size_t kInputChannelBound = std::size_t{256} << 10;

class InputChannel {
 public:
  explicit InputChannel(std::size_t bound = kInputChannelBound) : bound_(bound) {}
  // Queues `message`, first waiting while the queued bytes reach the bound;
  // false when the receiver was dropped.
  bool send(AttachInput message);
  // Marks the sending side closed (the input thread ended).
  void close_sender();
  // The next waiting message; nullopt when none waits. `closed` tells
  // whether the sender has closed and nothing is left.
  std::optional<AttachInput> try_take(bool& closed);
  void drop_receiver();
  void set_waker(std::function<void()> waker);

 private:
  std::mutex mutex_;
  std::condition_variable room_;  // bytes were taken, or the receiver dropped
  std::size_t bound_;
  std::size_t queued_bytes_ = 0;
  std::deque<AttachInput> queue_;
  bool sender_closed_ = false;
  bool receiver_dropped_ = false;
  std::function<void()> waker_;
};

// The Ctrl-B prefix state: set by a prefix, cleared by the next key.
struct PrefixState {
  bool armed = false;
};

// "RC_KEYS n={} bytes=[{}]\n": the count and each byte as two lower-case
// hex digits, blank-separated.
std::string key_dump_line(std::string_view read);

// Reads the clipboard's text; nullopt when there is none or it cannot be read.
using ClipboardReader = std::function<std::optional<std::string>()>;

// The messages for one console event. Key presses go through the prefix and
// `key_to_terminal_bytes`; a right-button press pastes the clipboard between
// bracketed-paste markers; the wheel becomes an SGR report only once the
// hosted program asked for mouse tracking and SGR reports; a paste is
// forwarded as it came, with its markers (the terminal brackets it only
// because the hosted program turned bracketed paste on). Everything else
// sends nothing.
std::vector<AttachInput> console_event_messages(PrefixState& state, const term::InputEvent& event,
                                                const MouseModes& modes, const ClipboardReader& clipboard);

// The clipboard through wl-paste, xclip or xsel, whichever is installed and
// answers within 2 seconds; at most 1 MiB is kept. nullopt when none does.
std::optional<std::string> read_clipboard_text();

// The bytes standard input holds from where it stands, when it is a file;
// nullopt for a pipe or anything else whose size is not known.
std::optional<std::uint64_t> piped_input_size();

// The input threads' bodies; each ends on Detach, at the end or failure of
// its input, or when a send fails, and closes the sending side. The pump
// reads `fd` (standard input) and sends what it reads unchanged.
void rc_stdin_pump(const std::shared_ptr<InputChannel>& channel, int fd);
void rc_event_thread(const std::shared_ptr<InputChannel>& channel, const std::shared_ptr<MouseModes>& modes);

}  // namespace kyt::cli
