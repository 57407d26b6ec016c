// The texts of an attach that are not session output: pre-check refusals,
// the reconnect status and the closing lines.
#include <fmt/format.h>

#include <algorithm>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/overloaded.h"
#include "kyt-proto/addr.h"
#include "kyt/rc_attach.h"

namespace kyt::cli {

namespace {

// Searched for inside the message of an EndFailed, since the deadline arrives there as plain text.
// If the wording changes where the message is made, closing_for falls back to showing the raw
// message.
constexpr std::string_view kDeadlineWords = "brain IPC read deadline";

using platform::Overloaded;

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so the three-byte "…" counts
// once. With size() the status line would be centred as if it were two columns wider.
std::size_t closing_char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

// Maps each way an attach can end to a text to print, an error, or both fields of a Closing in
// that order. There is no catch-all handler, so a new alternative in AttachEnd does not compile
// until it gets a text here. Printed lines open with \r\n because the session may have left the
// cursor anywhere in a line.
Closing closing_for(const AttachEnd& end, std::string_view typed_id, const std::optional<std::string>& node_label) {
  // The id as typed may hold anything; the closing line shows it safely.
  const std::string id = proto::terminal_safe_line(typed_id);
  const auto secs = kReconnectWindow.count();
  return std::visit(
      Overloaded{
          [&](const EndExited& e) {
            const std::string code = platform::exit_code_text(e.code);
            return Closing{fmt::format("\r\n[session '{}' ended ({})]\n", id, code), std::nullopt};
          },
          [&](const EndDetached&) {
            return Closing{fmt::format("\r\n[detached — '{}' still running]\n", id), std::nullopt};
          },
          [&](const EndDisplaced& e) {
            return Closing{fmt::format("\r\n[displaced — '{}' was taken over by {}]\n", id,
                                       proto::terminal_safe_line(e.by)),
                           std::nullopt};
          },
          [&](const EndReconnectFailed& e) {
            // The advice depends on this flag: with the daemon down it has to be started first,
            // otherwise trying the attach again is enough.
            if (e.daemon_down) {
              return Closing{fmt::format("\r\n[session '{}' lost — the kyt daemon is down and didn't come back "
                                         "within {}s. rc won't auto-start it. Bring it back with `kyt daemon "
                                         "start`, then `kyt rc {}`]\n",
                                         id, secs, id),
                             std::nullopt};
            }
            // The reason opens the sentence, so it has to read as a clause, such as "the
            // connection was severed".
            return Closing{fmt::format("\r\n[{} and reconnecting to '{}' didn't succeed within {}s — the session "
                                       "may still be running. Try `kyt rc {}` again once the node/daemon is back]\n",
                                       e.reason, id, secs, id),
                           std::nullopt};
          },
          [&](const EndNoOutput&) {
            return Closing{fmt::format("\r\n[no output from '{}' — the session may be dead or wedged. Detached. "
                                       "Try `kyt endpoint list` for its state, or `kyt endpoint run` to restart "
                                       "it]\n",
                                       id),
                           std::nullopt};
          },
          [&](const EndNoLiveSession&) {
            if (!node_label) return Closing{"", fmt::format("no live session for '{}'", id)};
            return Closing{"", fmt::format("no live session for '{}' on {} — it may have ended, or the registry row "
                                           "is stale",
                                           id, proto::terminal_safe_line(*node_label))};
          },
          [&](const EndRefused& e) {
            const std::string where =
                node_label ? fmt::format("'{}' on {}", id, proto::terminal_safe_line(*node_label)) : fmt::format("'{}'", id);
            std::string text = fmt::format("attach to {} refused: {}", where, proto::terminal_safe_line(e.reason));
            if (e.sent > 0) {
              // A missing count is taken as nothing delivered, and the cap at e.sent keeps the
              // unsigned subtraction below from wrapping. With 10 bytes sent, a count of 4 reports
              // 6 of 10, no count reports 10 of 10, and a count of 12 is cut to 10 and adds
              // nothing.
              const std::uint64_t delivered = std::min(e.delivered.value_or(0), e.sent);
              if (delivered < e.sent)
                text += fmt::format(" — {} of {} bytes of input were not delivered", e.sent - delivered, e.sent);
            }
            return Closing{"", std::move(text)};
          },
          [&](const EndFailed& e) {
            // Other failures pass through word for word; only a message containing the deadline
            // words is swapped for advice.
            if (e.message.find(kDeadlineWords) == std::string::npos) return Closing{"", e.message};
            return Closing{"", fmt::format("the daemon didn't answer in time while attaching to '{}' — it may be "
                                           "busy or mid-restart. Try `kyt rc {}` again; if it keeps happening, "
                                           "`kyt endpoint list` shows the endpoint's state",
                                           id, id)};
          },
          // The reconnect class never closes an attach by itself.
          [&](const EndDaemonDropped&) { return Closing{"", std::string("the daemon connection dropped")}; },
          [&](const EndSevered&) { return Closing{"", std::string("the connection was severed")}; },
      },
      end);
}

// Builds one frame of the countdown: clear the screen, home the cursor, jump to the computed
// place, then the text. Nothing is written here; the caller gets the bytes.
std::string reconnect_status(std::string_view node, std::chrono::milliseconds elapsed,
                             std::optional<platform::ConsoleSize> console) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectWindow);
  // Stays at 0 when more time has passed than the window holds, so the countdown never goes
  // negative.
  const std::int64_t left_ms = std::max<std::int64_t>(0, (window - elapsed).count());
  // Rounds up, so 0s shows only when the window is used up: 24500 ms left gives 25, and 1 ms left
  // gives 1.
  const std::int64_t left_s = (left_ms + 999) / 1000;
  const std::string text = fmt::format("Reconnecting to {}… {}s", proto::terminal_safe_line(node), left_s);
  std::size_t cols = 80;
  std::size_t row = 12;
  if (console) {
    cols = console->cols;
    // Terminal rows count from 1, and a one-row console would otherwise give 1 / 2 = 0.
    row = std::max<std::size_t>(1, console->rows / 2);
  }
  const std::size_t width = closing_char_count(text);
  // The comparison keeps the unsigned subtraction from wrapping when the text is wider than the
  // console; such a text starts in column 1. The + 1 is there because columns count from 1 too.
  const std::size_t col = width < cols ? (cols - width) / 2 + 1 : 1;
  return fmt::format("\x1b[2J\x1b[H\x1b[{};{}H{}", row, col, text);
}

// An empty result means the attach may go ahead, and so does a missing record. The driver is
// checked before the offline state and only for Control, since watching and taking over are the
// two ways past another controller.
std::optional<std::string> precheck_lines(std::string_view id, proto::AttachIntent intent, bool just_started,
                                          const std::optional<store::InfoJson>& info) {
  if (!info) return std::nullopt;
  if (intent == proto::AttachIntent::Control && info->driven_by) {
    const std::string by = proto::terminal_safe_line(*info->driven_by);
    return fmt::format("'{}' is controlled by {}. `kyt rc {} --view` to watch read-only, `kyt rc {} --take` to take "
                       "control (kicks {})",
                       id, by, id, id, by);
  }
  // Right after a start, a record that still reads "offline" does not stop the attach.
  if (!just_started && info->status == "offline") {
    return fmt::format(
        "Endpoint '{}' is offline — nothing to attach to. `kyt endpoint run --adapter <adapter> --id {}` to start it",
        id, id);
  }
  return std::nullopt;
}

// The endpoint field is narrowed to the bare id only if local_form parses. A parse failure is not
// reported here and leaves the initial values; invalid_address is what produces a message for a
// malformed address.
AttachAddress attach_address(std::string_view typed, std::string_view local_form) {
  AttachAddress out{std::string(local_form), std::string(typed), std::string(local_form)};
  // The request names the endpoint by its id alone; the node part only
  // chose where it goes.
  if (auto addr = proto::QualifiedId::parse(local_form)) out.endpoint = addr->id;
  return out;
}

// Empty for a valid address, otherwise the message to show. The typed text is made terminal-safe
// because it failed to parse and may contain anything.
std::optional<std::string> invalid_address(std::string_view typed) {
  auto addr = proto::QualifiedId::parse(typed);
  if (addr) return std::nullopt;
  // "id" is the default; only a subnet or node error changes the word.
  std::string part = "id";
  if (addr.error().part == proto::AddrPart::Subnet) part = "subnet";
  if (addr.error().part == proto::AddrPart::Node) part = "node";
  return fmt::format("'{}' is no endpoint address: its {} part is invalid ({})", proto::terminal_safe_line(typed), part,
                     addr.error().source.message());
}

// Matches exactly and case-sensitively. Unknown text, including an empty one, gives no intent
// rather than a default, so the caller has to decide.
std::optional<proto::AttachIntent> intent_from_text(std::string_view text) {
  if (text == "viewer") return proto::AttachIntent::Viewer;
  if (text == "control") return proto::AttachIntent::Control;
  if (text == "take") return proto::AttachIntent::Take;
  return std::nullopt;
}

}  // namespace kyt::cli
