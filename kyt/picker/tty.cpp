// The picker on the process's terminal: full-screen mode in and out, keys
// from standard input, resizes and end signals from a signal pipe, and the
// launch of the chosen command once the normal console is back.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/lifecycle_edge_request.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-picker/picker_loop.h"
#include "kyt-platform/console_mode.h"
#include "kyt-platform/signal_pipe.h"
#include "kyt-term/key_decoder.h"
#include "kyt/endpoint/run.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"
#include "kyt/picker/data.h"

namespace kyt::cli {

namespace {

namespace fs = std::filesystem;

// Sets the window title, switches to the alternate screen and hides the cursor, so the shell's own
// screen content stays untouched underneath.
constexpr std::string_view kEnterBytes = "\x1b]2;KYT Endpoint Picker\x07\x1b[?1049h\x1b[?25l";
// Colours and attributes are reset first, so none carry over to the normal screen; then the normal
// screen and the cursor come back.
constexpr std::string_view kLeaveBytes = "\x1b[0m\x1b[?1049l\x1b[?25h";

// Turns a decoded key press into the picker's own key type. The result is never empty: a key the
// picker has no name for becomes Other, so it still reaches the loop as an event.
std::optional<PickerKey> picker_key(const term::KeyPress& k) {
  using Code = term::KeyCode;
  using Kind = PickerKey::Kind;
  switch (k.code) {
    case Code::Backspace: return PickerKey::of(Kind::Backspace);
    case Code::Enter: return PickerKey::of(Kind::Enter);
    case Code::Left: return PickerKey::of(Kind::Left);
    case Code::Right: return PickerKey::of(Kind::Right);
    case Code::Up: return PickerKey::of(Kind::Up);
    case Code::Down: return PickerKey::of(Kind::Down);
    case Code::Esc: return PickerKey::of(Kind::Esc);
    // Only the Control bit is passed on, and only for characters; other modifier bits are dropped
    // here.
    case Code::Char: return PickerKey::character(k.ch, (k.mods & term::kModControl) != 0);
    default: return PickerKey::of(Kind::Other);
  }
}

// The process's terminal: standard output for drawing, standard input for
// keys, with the resize and end signals beside them.
class TtyTerminal : public PickerTerminal {
 public:
  explicit TtyTerminal(platform::SignalPipe signals) : signals_(std::move(signals)) {}

  // Asks the console on each call instead of caching, so a redraw after a resize event sees the
  // new size. When the size cannot be read, 80x24 stands in.
  std::pair<std::uint16_t, std::uint16_t> size() override {
    const auto s = platform::console_size_of(STDOUT_FILENO);
    if (!s) return {80, 24};
    return {s->cols, s->rows};
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    if (auto done = platform::write_fully(STDOUT_FILENO, bytes); !done) return std::unexpected(done.error().message());
    return {};
  }

  // Hands out the oldest queued event, and blocks in poll only while the queue is empty. One read
  // can decode to several keys; the extra ones wait in events_ for later calls. An error return
  // means the input is unusable, not that there was no key.
  std::expected<PickerEvent, std::string> next_event() override {
    while (events_.empty()) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
      // An Esc byte may be the Esc key or the start of a longer sequence. While one is pending the
      // wait is limited to kLoneEscWait; otherwise -1 blocks until input or a signal arrives.
      const int wait = decoder_.escape_pending() ? static_cast<int>(term::kLoneEscWait.count()) : -1;
      const int n = ::poll(fds, 2, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string("poll: ") + std::strerror(errno));
      }
      // A timeout can only happen while an escape was pending, so the decoder is told to give up
      // waiting and report what it holds.
      if (n == 0) {
        decoder_.flush(decoded_);
        queue_decoded();
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // Signals are handled before keys. An end signal returns at once, ahead of anything
        // queued: after {SIGWINCH, SIGTERM} the caller gets SIGTERM while the resize stays in the
        // queue.
        for (int sig : signals_.drain()) {
          if (sig == SIGWINCH) {
            events_.push_back(PickerEvent{std::nullopt, true, 0});
          } else {
            return PickerEvent{std::nullopt, false, sig};
          }
        }
      }
      // POLLHUP and POLLERR count as readable too, so that read() reports the closed or broken
      // input; ignoring them would make poll return immediately again and again.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(std::string("read: ") + std::strerror(errno));
        if (got == 0) return std::unexpected(std::string("standard input closed"));
        if (got > 0) {
          decoder_.feed(std::string_view(buf, static_cast<std::size_t>(got)), decoded_);
          queue_decoded();
        }
      }
    }
    PickerEvent e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  // Moves the decoder's output into events_ in typing order, one event per input, then empties
  // decoded_ for the next feed or flush.
  void queue_decoded() {
    for (const term::InputEvent& e : decoded_) {
      if (const auto* key = std::get_if<term::KeyPress>(&e)) {
        events_.push_back(PickerEvent{picker_key(*key), false, 0});
      } else {
        events_.push_back(PickerEvent{});  // a paste, mouse or focus report only redraws
      }
    }
    decoded_.clear();
  }

  platform::SignalPipe signals_;
  term::KeyDecoder decoder_;
  std::vector<term::InputEvent> decoded_;
  std::deque<PickerEvent> events_;
};

// Empty when the current folder cannot be determined, for instance because it was deleted; bytes
// that are not valid UTF-8 are replaced.
std::string working_folder_text() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return ec ? std::string() : proto::utf8_lossy(here.native());
}

PickerEffects real_effects() {
  PickerEffects effects;
  effects.purge = [](const std::string& id) { return cmd_endpoint_purge(EndpointAction::Purge{id, true, false}); };
  effects.set_adapter = set_info_adapter;
  // The folder is looked up when the shortcut is written, not when the effects are built, and
  // falls back to "." if that fails.
  effects.write_shortcut = [](const ShortcutRequest& r) {
    std::error_code ec;
    fs::path folder = fs::current_path(ec);
    if (ec) folder = ".";
    return write_endpoint_shortcut(folder, shortcut_basename_for(r.adapter), r.id, r.adapter, r.resume_session,
                                   r.action);
  };
  return effects;
}

// Yields the words that intent_from_text accepts. Control leaves the switch by break, so the final
// return also covers a value outside the enum.
std::string_view intent_text(proto::AttachIntent intent) {
  switch (intent) {
    case proto::AttachIntent::Viewer: return "viewer";
    case proto::AttachIntent::Take: return "take";
    case proto::AttachIntent::Control: break;
  }
  return "control";
}

// Carries out the choice that ended the loop, on the normal console.
int launch(const PickerLoopEnd& end) {
  if (const auto* error = std::get_if<std::string>(&end)) {
    print_err(fmt::format("PICKER_FAIL: {}\n", *error));
    return 1;
  }
  // run_picker deals with PickerSignalled before calling launch; std::get would throw if that
  // alternative arrived here.
  const PickerOutcome& outcome = std::get<PickerOutcome>(end);
  if (const auto* attach = std::get_if<PickerOutcome::Attach>(&outcome.value)) {
    std::expected<void, std::string> attached = run_rc_attach(attach->id, intent_text(attach->intent), false);
    if (!attached) {
      print_err(fmt::format("RC_FAIL:{}: {}\n", attach->id, attached.error()));
      return 1;
    }
    return 0;
  }
  if (const auto* wake = std::get_if<PickerOutcome::Wake>(&outcome.value)) {
    return wake_remote_endpoint(wake->id, wake->node_id);
  }
  if (const auto* run = std::get_if<PickerOutcome::Run>(&outcome.value)) {
    const RunRequest& r = run->request;
    // A request that carries a session adapter must pass this check before anything is started; a
    // failed check ends the launch with status 1.
    if (r.session_adapter && !resume_adapter_check(r.id, *r.session_adapter)) return 1;
    EndpointRunInputs in;
    in.adapter = r.adapter;
    in.id = r.id;
    in.resume = r.resume_session;
    in.cwd = r.project;
    // At most one of start and view is true; any other action leaves both false.
    in.start = r.action == RunAction::StartOnly;
    in.view = r.action == RunAction::View;
    in.subnet = r.subnet;
    return cmd_endpoint_run(in);
  }
  return 0;  // Quit
}

}  // namespace

// Loads the data, takes over the console, runs the loop, gives the console back and only then
// carries out the choice, so that messages and the launched command meet a normal terminal. The
// result is the process's exit status.
int run_picker(const std::optional<std::string>& adapter, const std::optional<std::string>& id) {
  // Everything is loaded before the terminal is touched.
  const store::ProjectIdentity project = current_project();
  auto choices = load_adapter_choices();
  if (!choices) {
    print_err(fmt::format("PICKER_FAIL: {}\n", proto::terminal_safe_line(choices.error())));
    return 1;
  }
  std::vector<AdapterChoice> adapters = std::move(*choices);
  std::vector<PickerEntry> entries = load_picker_endpoints();
  std::vector<std::string> subnets = home_subnet_choices(project.key);
  PickerModel model = PickerModel::make(project.key, project.name, "", working_folder_text(), std::move(adapters),
                                        std::move(entries), std::move(subnets), adapter, id);
  model.node_display = own_node_display(load_node_labels());

  auto signals = platform::SignalPipe::open({SIGWINCH, SIGINT, SIGTERM, SIGHUP});
  if (!signals) {
    print_err(fmt::format("PICKER_TTY_FAIL: {}\n", signals.error().message()));
    return 1;
  }
  auto raw = platform::RawConsole::enter(STDIN_FILENO, {});
  if (!raw) {
    print_err(fmt::format("PICKER_TTY_FAIL: {}\n", raw.error().message()));
    return 1;
  }
  // A fatal signal or error from here on leaves the full screen first.
  platform::set_console_leave_bytes(kLeaveBytes);
  platform::restore_console_on_fatal_signals();
  // Written only after the leave bytes are registered, so there is no moment in which the full
  // screen is on without a way back.
  if (auto entered = platform::write_fully(STDOUT_FILENO, kEnterBytes); !entered) {
    // The registration and raw mode are undone before printing, so the message appears on an
    // ordinary console.
    platform::set_console_leave_bytes("");
    raw->restore();
    print_err(fmt::format("PICKER_TTY_FAIL: {}\n", entered.error().message()));
    return 1;
  }

  TtyTerminal terminal(std::move(*signals));
  const PickerLoopEnd end = run_picker_loop(model, terminal, real_effects());

  raw->restore();
  (void)platform::write_fully(STDOUT_FILENO, kLeaveBytes);
  // Cleared only once the screen has been left: a fatal signal before this point still finds the
  // leave bytes, and one during the launched command no longer does.
  platform::set_console_leave_bytes("");
  if (const auto* signalled = std::get_if<PickerSignalled>(&end)) {
    // End as the signal would have ended the process, now that the
    // terminal is back.
    ::signal(signalled->signal, SIG_DFL);
    ::raise(signalled->signal);
    // Reached only if raise() came back, for example because the signal is blocked. The status
    // follows the shell convention: SIGTERM, 15, gives 143.
    return 128 + signalled->signal;
  }
  return launch(end);
}

}  // namespace kyt::cli
