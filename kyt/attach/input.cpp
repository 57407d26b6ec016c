/*
 * Turns what arrives on standard input into messages on a bounded queue, guarded by a mutex, that
 * an attach loop drains. Terminal bytes pass through a key decoder, a decoded event becomes at
 * most one message, and the messages of one read are joined before sending. Piped bytes go out
 * read by read, untouched. The prefix state and the decoder live on the event thread's stack and
 * carry over between reads, while the mouse flags are atomics set from the output side. Both
 * thread bodies close the sending side last, so the taker can tell the end from a pause.
 */
#include "kyt/attach/input.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "kyt-runtime/bounded_run.h"
#include "kyt-cli/key_bytes.h"

namespace kyt::cli {

namespace {

constexpr char kPrefix = '\x02';
constexpr std::size_t kPumpRead = 16 * 1024;
constexpr std::size_t kEventRead = 4096;
constexpr std::chrono::seconds kClipboardBound{2};
constexpr std::size_t kClipboardCap = 1024 * 1024;
constexpr std::string_view kPasteOpen = "\x1b[200~";
constexpr std::string_view kPasteClose = "\x1b[201~";

bool is_prefix_key(const term::KeyPress& key) {
  return key.code == term::KeyCode::Char && key.ch == U'b' && (key.mods & term::kModControl) != 0;
}

// Upholds the rule that InputBytes is not empty: a key that encodes to nothing gives no message at
// all.
std::vector<AttachInput> bytes_message(std::string bytes) {
  if (bytes.empty()) return {};
  return {InputBytes{std::move(bytes)}};
}

std::vector<AttachInput> key_messages(PrefixState& state, const term::KeyPress& key) {
  if (!state.armed) {
    if (is_prefix_key(key)) {
      state.armed = true;
      return {};
    }
    return bytes_message(key_to_terminal_bytes(key));
  }
  // Disarmed before the key is examined, so whichever branch follows, the prefix covers exactly
  // one key.
  state.armed = false;
  if (is_prefix_key(key)) return bytes_message(std::string(1, kPrefix));
  // Modifiers must be absent: Ctrl-B then Ctrl-Shift-d falls through and sends the bytes 02 04.
  if (key.code == term::KeyCode::Char && key.ch == U'd' && key.mods == 0) return {InputDetach{}};
  // The held-back prefix goes out even when the second key has no bytes of its own, leaving a lone
  // 02.
  return bytes_message(std::string(1, kPrefix) + key_to_terminal_bytes(key));
}

// Reports count from 1, so column 9 becomes 10; 65534 and 65535 both give 65535, which keeps the
// result within 16 bits.
std::uint32_t report_position(std::uint16_t zero_based) {
  return zero_based == 65535 ? 65535U : static_cast<std::uint32_t>(zero_based) + 1;
}

std::vector<AttachInput> mouse_messages(const term::MouseEvent& mouse, const MouseModes& modes,
                                        const ClipboardReader& clipboard) {
  using term::MouseKind;
  // Tested before the mouse modes, so a right click pastes even when the hosted program asked for
  // no mouse reports.
  if (mouse.kind == MouseKind::Down && mouse.button == term::MouseButton::Right) {
    // Calling an empty std::function would throw, so an unset reader counts as an empty clipboard.
    std::optional<std::string> text = clipboard ? clipboard() : std::nullopt;
    if (!text || text->empty()) return {};
    return bytes_message(std::string(kPasteOpen) + *text + std::string(kPasteClose));
  }
  if (mouse.kind != MouseKind::ScrollUp && mouse.kind != MouseKind::ScrollDown) return {};
  // Relaxed loads are enough, because the flags guard no other data.
  if (!modes.mouse_tracking.load(std::memory_order_relaxed) || !modes.sgr_mouse.load(std::memory_order_relaxed))
    return {};
  const int button = mouse.kind == MouseKind::ScrollDown ? 65 : 64;
  return bytes_message(
      fmt::format("\x1b[<{};{};{}M", button, report_position(mouse.col), report_position(mouse.row)));
}

std::vector<AttachInput> paste_messages(const term::PasteEvent& paste) {
  std::string bytes;
  if (paste.begins) bytes += kPasteOpen;
  bytes += paste.text;
  if (paste.ends) bytes += kPasteClose;
  return bytes_message(std::move(bytes));
}

// Sends the messages of one read, Bytes joined; false when the thread ends
// (Detach sent, or the receiver gone).
bool send_all(InputChannel& channel, std::vector<AttachInput>& messages) {
  std::string bytes;
  for (AttachInput& message : messages) {
    if (auto* b = std::get_if<InputBytes>(&message)) {
      bytes += b->bytes;
      continue;
    }
    // Bytes typed ahead of the detach go out first; messages after it are discarded.
    if (!bytes.empty() && !channel.send(InputBytes{std::move(bytes)})) return false;
    channel.send(InputDetach{});
    return false;
  }
  // The caller reuses this vector, so without the clear the next read would send these bytes
  // again.
  messages.clear();
  return bytes.empty() || channel.send(InputBytes{std::move(bytes)});
}

// Reads `fd`; the byte count, 0 at its end, -1 on failure.
ssize_t read_input(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Waits up to `wait` for standard input; true when it is readable.
bool stdin_ready_within(std::chrono::milliseconds wait) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll failure also counts as ready, which leaves it to the read that follows to report the
    // trouble.
    return n != 0;
  }
}

}  // namespace

bool InputChannel::send(AttachInput message) {
  std::function<void()> waker;
  {
    std::unique_lock lock(mutex_);
    // The size of the new message is not weighed, so a message larger than the bound still gets
    // through. With a bound of 4 and 3 bytes queued, 10 more are accepted and 13 are held. A
    // Detach adds no bytes but waits for room too.
    room_.wait(lock, [&] { return receiver_dropped_ || queued_bytes_ < bound_; });
    if (receiver_dropped_) return false;
    if (const auto* bytes = std::get_if<InputBytes>(&message)) queued_bytes_ += bytes->bytes.size();
    queue_.push_back(std::move(message));
    // Copied under the lock and called after it is released, so the waker may itself use the
    // channel without deadlocking.
    waker = waker_;
  }
  if (waker) waker();
  return true;
}

void InputChannel::close_sender() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    waker = waker_;
  }
  if (waker) waker();
}

std::optional<AttachInput> InputChannel::try_take(bool& closed) {
  std::lock_guard lock(mutex_);
  closed = false;
  if (!queue_.empty()) {
    AttachInput message = std::move(queue_.front());
    queue_.pop_front();
    if (const auto* bytes = std::get_if<InputBytes>(&message)) queued_bytes_ -= bytes->bytes.size();
    room_.notify_all();
    return message;
  }
  // Reported only once the queue is empty; otherwise messages sent before the close would be lost
  // to a loop that stops on `closed`.
  closed = sender_closed_;
  return std::nullopt;
}

void InputChannel::drop_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_dropped_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    waker_ = nullptr;
  }
  // Releases a sender blocked at the bound, whose send then returns false; without this the input
  // thread could wait forever.
  room_.notify_all();
}

void InputChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

std::string key_dump_line(std::string_view read) {
  std::string line = fmt::format("RC_KEYS n={} bytes=[", read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += fmt::format("{:02x}", static_cast<unsigned char>(read[i]));
  }
  line += "]\n";
  return line;
}

std::vector<AttachInput> console_event_messages(PrefixState& state, const term::InputEvent& event,
                                                const MouseModes& modes, const ClipboardReader& clipboard) {
  if (const auto* key = std::get_if<term::KeyPress>(&event)) return key_messages(state, *key);
  if (const auto* mouse = std::get_if<term::MouseEvent>(&event)) return mouse_messages(*mouse, modes, clipboard);
  if (const auto* paste = std::get_if<term::PasteEvent>(&event)) return paste_messages(*paste);
  return {};
}

std::optional<std::string> read_clipboard_text() {
  static constexpr std::string_view kReaders[] = {
      "wl-paste --no-newline",
      "xclip -o -selection clipboard",
      "xsel -o -b",
  };
  for (std::string_view reader : kReaders) {
    auto run = runtime::run_template(reader, {}, kClipboardBound);
    // A failed reader gives way to the next, but one that exits with 0 and no text ends the search
    // with an empty string.
    if (!run || run->exit_code != 0) continue;
    std::string text = std::move(run->out);
    if (text.size() > kClipboardCap) text.resize(kClipboardCap);
    return text;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> piped_input_size() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Input already consumed is left out: a 100-byte file standing at offset 30 counts as 70.
  const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - at);
}

void rc_stdin_pump(const std::shared_ptr<InputChannel>& channel, int fd) {
  char buffer[kPumpRead];
  for (;;) {
    const ssize_t n = read_input(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const std::string_view read(buffer, static_cast<std::size_t>(n));
    if (std::getenv("KYT_RC_DEBUG_KEYS") != nullptr) {
      const std::string line = key_dump_line(read);
      [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
    }
    if (!channel->send(InputBytes{std::string(read)})) break;
  }
  channel->close_sender();
}

void rc_event_thread(const std::shared_ptr<InputChannel>& channel, const std::shared_ptr<MouseModes>& modes) {
  term::KeyDecoder decoder;
  PrefixState state;
  std::vector<term::InputEvent> events;
  std::vector<AttachInput> messages;
  const ClipboardReader clipboard = read_clipboard_text;
  char buffer[kEventRead];
  bool going = true;
  while (going) {
    events.clear();
    // A pending escape may be the Esc key alone or the start of a sequence. If nothing follows
    // within the wait, flush settles it; otherwise the read below supplies the rest.
    if (decoder.escape_pending() && !stdin_ready_within(term::kLoneEscWait)) {
      decoder.flush(events);
    } else {
      const ssize_t n = read_input(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
    }
    for (const term::InputEvent& event : events) {
      for (AttachInput& m : console_event_messages(state, event, *modes, clipboard)) messages.push_back(std::move(m));
    }
    going = send_all(*channel, messages);
  }
  channel->close_sender();
}

}  // namespace kyt::cli
