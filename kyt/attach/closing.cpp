// The texts of an attach that are not session output: pre-check refusals,
// the reconnect status and the closing lines.
#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "kyt-codec/terminal_text.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/exit_words.h"
#include "kyt-platform/overloaded.h"
#include "kyt-proto/addr.h"
#include "kyt/attach/client.h"

namespace kyt::cli {

namespace {

// Prefix of the timeout text that closing_for looks for in an EndFailed message. A match replaces
// the whole message with advice about a busy or restarting daemon, so the search has to run on the
// raw message, before readable_failure rewrites those words.
constexpr std::string_view kDeadlineWords = "brain IPC read deadline";
// A request this client's broker did not answer within its reply deadline
// waited on the node.
constexpr std::string_view kNodeSilent = "the node did not answer within 10 s";

using platform::Overloaded;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so the three-byte "…" in the
// reconnect status counts as one character and the centring isn't thrown off by byte length.
std::size_t closing_char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// What a reconnect window that ran out knows: a daemon down here, a session
// no node lists any more, a node that did not answer, or nothing more.
std::string reconnect_failed_text(const EndReconnectFailed& e, const std::string& id) {
  const auto secs = kReconnectWindow.count();
  // A daemon that is down decides the text alone: the reason and the last try are left out,
  // because nothing can succeed until the user starts the daemon.
  if (e.daemon_down) {
    return fmt::format("session '{}' lost — the kyt daemon is down and didn't come back within {}s. rc won't "
                       "auto-start it. Bring it back with `kyt daemon start`, then `kyt rc {}`",
                       id, secs, id);
  }
  // Control characters are stripped before the text goes into a line for the user's terminal. The
  // trailing full stops go too, since the text is placed in the middle of a longer sentence; the
  // empty check keeps back() off an empty string.
  std::string last = readable_failure(proto::terminal_safe_line(e.last_text));
  while (!last.empty() && last.back() == '.') last.pop_back();
  const std::string head =
      fmt::format("{} and reconnecting to '{}' didn't succeed within {}s", e.reason, id, secs);
  switch (e.last) {
    case LastTry::Gone:
      return fmt::format("{} — the session is gone: {}", head, last);
    case LastTry::DaemonDown:
      return fmt::format("{} — the kyt daemon on this machine is down; the session may still be running. Bring the "
                         "daemon back with `kyt daemon start`, then `kyt rc {}`",
                         head, id);
    case LastTry::Unreachable:
      return fmt::format("{} — {}; the session may still be running there, or have ended with its daemon. Try "
                         "`kyt rc {}` again once the node/daemon is back",
                         head, last, id);
    // Neither value says anything definite about the session, so both leave the switch for the
    // general advice below.
    case LastTry::Failed:
    case LastTry::None: break;
  }
  std::string text = fmt::format("{} — the session may still be running. Try `kyt rc {}` again once the node/daemon "
                                 "is back",
                                 head, id);
  // With no text from the last try, the parenthesis is dropped rather than printed empty.
  if (!last.empty()) text += fmt::format(" (the last try: {})", last);
  return text;
}

}  // namespace

// A missing code is worded separately from code 0. With a code, 137 reads as killed by signal 9
// (137 - 128), while 128 itself stays a plain exit code because no signal has number 0.
std::string session_end_words(std::optional<std::int32_t> code) {
  if (!code) return "no exit code";
  // The session's terminal reports a program a signal ended as 128 plus
  // the signal's number, as shells do.
  return platform::status_end_words(*code);
}

// Builds the reason that later opens the EndReconnectFailed line. A dropped daemon connection wins
// over the silence, however long that was. Otherwise the silence is mentioned only from
// kSilenceWorthSaying on, in whole seconds rounded down: 62400 ms reads as 62s.
std::string lost_reason(bool daemon_dropped, std::chrono::milliseconds silent, std::string_view node) {
  if (daemon_dropped) return "the daemon connection dropped";
  if (silent < kSilenceWorthSaying) return "the connection was severed";
  return fmt::format("the connection was severed (nothing had come from {} for {}s)", node,
                     std::chrono::duration_cast<std::chrono::seconds>(silent).count());
}

// Rewrites the transport's timeout wording wherever it sits in the text and leaves everything else
// as it was, so a line without such words comes back unchanged.
std::string readable_failure(std::string_view text) {
  // Static, so the pattern is compiled once. The two optional groups swallow the parenthesis and
  // the tail when present, and the captured number is kept: a bound of 1.5s becomes "within 1.5
  // s".
  static const std::regex quic_bound(
      R"(broker QUIC op exceeded the ([0-9.]+)s bound( \(peer unresponsive\))?( — failing as an ordinary per-peer error)?)");
  std::string out = std::regex_replace(std::string(text), quic_bound, "the node did not answer within $1 s");
  const std::string_view deadline = daemon::kReadDeadlineElapsed;
  // The search resumes at the start of the replacement, which is harmless because kNodeSilent
  // doesn't contain the words searched for, so the loop ends.
  for (auto at = out.find(deadline); at != std::string::npos; at = out.find(deadline, at))
    out.replace(at, deadline.size(), kNodeSilent);
  return out;
}

// Returns nullopt for records that don't end the attach, such as a size change, so the caller
// keeps reading. The number of bytes sent matters only for a refusal, where closing_for sets it
// against the host's delivered count: 4 delivered of 10 sent gives 6 not delivered.
std::optional<AttachEnd> end_of_record(const proto::AttachRecord& record, std::uint64_t sent) {
  if (const auto* exit = std::get_if<proto::AttachExit>(&record)) return EndExited{exit->code};
  if (const auto* displaced = std::get_if<proto::AttachDisplaced>(&record)) return EndDisplaced{displaced->by};
  if (const auto* refused = std::get_if<proto::AttachRefused>(&record))
    return EndRefused{refused->reason, refused->delivered, sent};
  return std::nullopt;
}

// Prefers the count of bytes written to the program over the count that reached the host's queue.
// A written count of 0 is still a count and is used; only an absent one falls back, and with both
// absent the result is empty.
std::optional<std::uint64_t> written_at_exit(const proto::AttachExit& exit) {
  return exit.written ? exit.written : exit.delivered;
}

std::optional<AttachEnd> end_of_piped_exit(const proto::AttachExit& exit, const PipedCounts& counts) {
  const std::optional<std::uint64_t> went_in = written_at_exit(exit);
  // An empty result means a plain exit. Reaching the sent count isn't enough while input remains:
  // 638976 written of 638976 sent still fails if sent_all is false. A host that gave no count
  // can't be held to one, so its exit stays plain.
  if (!went_in || (*went_in >= counts.sent && counts.sent_all)) return std::nullopt;
  const std::string how = exit.code ? fmt::format(" ({})", platform::status_end_words(*exit.code)) : std::string();
  // No delivered count and 0 bytes sent keep closing_for from adding its own count of undelivered
  // bytes to the reason.
  return EndRefused{fmt::format("the program ended{} before it was written all of its input", how), std::nullopt, 0};
}

// Splits the total into four parts that add up to it: written, possibly read by a run that ended,
// possibly still arriving, and not delivered. For 7968452 bytes with 1000000 written, a run ended
// at up to 2097152 and 1835008 held after a refusal, that gives 1000000, 1097152, 0 and 5871300.
std::string piped_input_text(const PipedCounts& counts, InputFate fate) {
  const bool known = counts.size.has_value();
  // The largest of the three is taken so that no more bytes can be read or sent than the total
  // holds. Without a known size, the total is what was read so far, and the text says "the first"
  // bytes.
  const std::uint64_t total = std::max({counts.size.value_or(0), counts.read, counts.sent});
  const std::uint64_t written = std::min(counts.written, total);
  // A run that ended may have read more than it said was written, up to
  // what it may have had; none of that arrives any more.
  const std::uint64_t ended = std::min(counts.run_ended_upto, total);
  // The counts are unsigned, so the difference is taken only when the ended run's limit lies past
  // the written count; otherwise it would wrap around.
  const std::uint64_t reached = ended > written ? ended - written : 0;
  // What may still arrive starts past that: what the fate leaves open,
  // and anything handed to a hosting side that went away unconfirmed,
  // never counted as not delivered.
  const std::uint64_t from = std::max(written, ended);
  std::uint64_t upto = from;
  switch (fate) {
    case InputFate::Lost: break;
    // Nothing is added for a severed connection here: only the unconfirmed bytes, applied after
    // the switch, may still arrive.
    case InputFate::Severed: break;
    case InputFate::Queued: upto = counts.have; break;
    case InputFate::Unknown: upto = counts.sent; break;
  }
  // Applies to every fate, even Lost: with 1434624 written and 2000000 unconfirmed, 565376 bytes
  // are still reported as possibly arriving.
  upto = std::max(upto, counts.unconfirmed);
  // Raising upto to at least from and capping it at the total keeps this subtraction from
  // wrapping. It also stops bytes already counted as written or reached from being counted again
  // as pending.
  const std::uint64_t pending = std::min(std::max(upto, from), total) - from;
  const std::uint64_t lost = total - written - reached - pending;
  std::string text = known ? fmt::format("{} of the {} bytes of piped input were written to the program", written, total)
                           : fmt::format("{} of the first {} bytes of piped input were written to the program",
                                         written, total);
  if (reached > 0) text += fmt::format(", up to {} more may have reached it before it was cut off,", reached);
  if (pending > 0) text += fmt::format(", {} were sent and may still arrive,", pending);
  text += fmt::format(" and {} were not delivered", lost);
  if (!known) text += ", nor the rest of the input, which was not read";
  return text;
}

// The order of the tests matters. A failed read is severed even if all input had gone out, since
// nothing confirmed it. A clean end after finished input is the hosting side's confirmation and
// counts as a detach. A clean end before that is severed if output was seen, and otherwise means
// there was no session.
AttachEnd end_of_stream(bool read_failed, bool input_finished, bool output_seen) {
  if (read_failed) return EndSevered{};
  if (input_finished) return EndDetached{};
  if (output_seen) return EndSevered{};
  return EndNoLiveSession{};
}

// Without piped input the other two flags are ignored and the interrupt is an ordinary detach.
// With it, the reconnect is tested first, so its message is used whether or not the input had
// finished.
AttachEnd end_of_interrupt(bool piped_input, bool input_finished, bool reconnecting) {
  if (!piped_input) return EndDetached{};
  if (reconnecting) return EndFailed{"piped input: interrupted during the reconnect, before the hosting side confirmed it"};
  if (input_finished) return EndFailed{"piped input: interrupted before the hosting side confirmed it"};
  return EndFailed{"piped input: interrupted before all of it was sent"};
}

// Piped input gives up the error's text in favour of EndSevered, which belongs to the reconnect
// class, so the input can be resumed or its loss counted.
AttachEnd end_of_error_event(const proto::ErrorEvent& error, bool piped_input) {
  if (piped_input) return EndSevered{};
  return EndFailed{error.message};
}

// Turns an end into either printed text with no error, for an exit or a detach, or an empty
// printed text with an error line. Each kind of end has its own handler, so a new alternative in
// AttachEnd needs one here before the visit compiles.
Closing closing_for(const AttachEnd& end, std::string_view typed_id, const std::optional<std::string>& node_label) {
  // The id as typed may hold anything; the closing line shows it safely.
  const std::string id = proto::terminal_safe_line(typed_id);
  return std::visit(
      Overloaded{
          [&](const EndExited& e) {
            return Closing{fmt::format("\r\n[session '{}' ended ({})]\n", id, session_end_words(e.code)), std::nullopt};
          },
          [&](const EndDetached&) {
            return Closing{fmt::format("\r\n[detached — '{}' still running]\n", id), std::nullopt};
          },
          // Every other end is neither the user's detach nor the program's
          // exit: a failure, one error line.
          [&](const EndDisplaced& e) {
            return Closing{"", fmt::format("displaced — '{}' was taken over by {}", id,
                                           proto::terminal_safe_line(e.by))};
          },
          [&](const EndReconnectFailed& e) { return Closing{"", reconnect_failed_text(e, id)}; },
          [&](const EndNoOutput&) {
            // From another machine nothing at all came: the session may be
            // quiet, or the network to that machine cut; only what was
            // seen is said.
            if (node_label)
              return Closing{"", fmt::format("nothing came from {} for {}s (no output of '{}') — the session may be "
                                             "quiet, or the network to that machine cut. "
                                             "Detached. Try `kyt subnet status --nodes` for that machine, or `kyt rc "
                                             "{}` again",
                                             proto::terminal_safe_line(*node_label), kNoOutputLimit.count(), id, id)};
            return Closing{"", fmt::format("no output from '{}' — the session may be dead or wedged. Detached. Try "
                                           "`kyt endpoint list` for its state, or `kyt endpoint run` to restart it",
                                           id)};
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
            // A host that gives no count is taken to have delivered nothing, so 3 bytes sent read
            // as "3 of 3". The cap at the sent count keeps the subtraction below from wrapping if
            // the host reports more than was sent.
            const std::uint64_t delivered = std::min(e.delivered.value_or(0), e.sent);
            if (delivered < e.sent)
              text += fmt::format(" — {} of {} bytes of input were not delivered", e.sent - delivered, e.sent);
            return Closing{"", std::move(text)};
          },
          [&](const EndFailed& e) {
            // The timeout words are looked for first because readable_failure would replace them
            // with talk of a silent node. Other messages go through it unchanged or with their
            // QUIC timeout reworded.
            if (e.message.find(kDeadlineWords) == std::string::npos) return Closing{"", readable_failure(e.message)};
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

std::string restarted_session_text(std::string_view id) {
  return fmt::format("[{}: its program restarted — this is a new session]", proto::terminal_safe_line(id));
}

// The notice goes on the bottom row, or row 24 when the console size is unknown. Terminal rows
// count from 1, so a reported height of 0 is raised to 1.
std::size_t restarted_session_row(std::optional<platform::ConsoleSize> console) {
  return console ? std::max<std::size_t>(1, console->rows) : 24;
}

// Moves to the start of the row, clears it and writes the notice between the cursor save and
// restore, so the session's later output continues where it was.
std::string restarted_session_line(std::string_view id, std::optional<platform::ConsoleSize> console) {
  // ESC 7 and ESC 8 save and restore the cursor.
  return fmt::format("\x1b" "7\x1b[{};1H\x1b[2K{}\x1b" "8", restarted_session_row(console),
                     restarted_session_text(id));
}

// Clears a row the same way, leaving the cursor in place. The caller passes the row, which has to
// be the one the notice was drawn on, as nothing here remembers it.
std::string erased_row(std::size_t row) { return fmt::format("\x1b" "7\x1b[{};1H\x1b[2K\x1b" "8", row); }

// Clears the screen and draws the countdown in the middle. For 100 columns by 30 rows and a text
// 33 characters wide, the row is 15 and the column (100 - 33) / 2 + 1 = 34.
std::string reconnect_status(std::string_view node, std::chrono::milliseconds elapsed,
                             std::optional<platform::ConsoleSize> console) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectWindow);
  // Once the window has passed, the remainder is held at 0 instead of going negative.
  const std::int64_t left_ms = std::max<std::int64_t>(0, (window - elapsed).count());
  // Rounds up, so 24500 ms left shows as 25s and 0s appears only when no time is left.
  const std::int64_t left_s = (left_ms + 999) / 1000;
  const std::string text = fmt::format("Reconnecting to {}… {}s", proto::terminal_safe_line(node), left_s);
  // An unknown console size is treated as 80 by 24, which puts the middle row at 12.
  std::size_t cols = 80;
  std::size_t row = 12;
  if (console) {
    cols = console->cols;
    // Halving a one-row console gives 0, which is no valid row, so it is raised to 1.
    row = std::max<std::size_t>(1, console->rows / 2);
  }
  const std::size_t width = closing_char_count(text);
  // The width check comes before the unsigned subtraction, which would wrap on a console narrower
  // than the text. Such a text starts at column 1.
  const std::size_t col = width < cols ? (cols - width) / 2 + 1 : 1;
  return fmt::format("\x1b[2J\x1b[H\x1b[{};{}H{}", row, col, text);
}

std::string no_hosted_session_text(std::string_view id, std::optional<std::string_view> node) {
  const std::string safe = proto::terminal_safe_line(id);
  const std::string where = node ? proto::terminal_safe_line(*node) : std::string("this node");
  return fmt::format("'{}' is up on {} but has no hosted session to attach to: it listens (`kyt ready`) "
                     "with no program kyt hosts for it. `kyt send {} …` reaches it",
                     safe, where, safe);
}

// Returns the refusal to show, or nullopt to go ahead with the attach. With no stored info there
// is nothing to object to.
std::optional<std::string> precheck_lines(std::string_view id, proto::AttachIntent intent, bool just_started,
                                          const std::optional<store::InfoJson>& info, bool hosted) {
  if (!info) return std::nullopt;
  // Only a plain control request is refused here; viewing and taking over pass. This comes before
  // the offline check and holds even for an endpoint that was just started.
  if (intent == proto::AttachIntent::Control && info->driven_by) {
    const std::string by = proto::terminal_safe_line(*info->driven_by);
    return fmt::format("'{}' is controlled by {}. `kyt rc {} --view` to watch read-only, `kyt rc {} --take` to take "
                       "control (kicks {})",
                       id, by, id, id, by);
  }
  // Applies to every intent, but the stored status is overruled when the endpoint was just started
  // or its session is hosted here, since it can then say offline while the program runs.
  if (!just_started && !hosted && info->status == "offline") {
    return fmt::format(
        "Endpoint '{}' is offline — nothing to attach to. `kyt endpoint run --adapter <adapter> --id {}` to start it",
        id, id);
  }
  return std::nullopt;
}

// Keeps the typed form for dialling and this node's reading of it for the lookup. So "e1@self",
// read here as "e1", is looked up as "e1", dialled as "e1@self" and requested as "e1".
AttachAddress attach_address(std::string_view typed, std::string_view local_form) {
  AttachAddress out{std::string(local_form), std::string(typed), std::string(local_form)};
  // The request names the endpoint by its id alone; the node part only
  // chose where it goes.
  if (auto addr = proto::QualifiedId::parse(local_form)) out.endpoint = addr->id;
  return out;
}

// Returns nullopt for a valid address, otherwise one line with the parser's own message. The typed
// text is stripped of control characters because it failed to parse and may hold anything.
std::optional<std::string> invalid_address(std::string_view typed) {
  auto addr = proto::QualifiedId::parse(typed);
  if (addr) return std::nullopt;
  return fmt::format("'{}' is no endpoint address: {}", proto::terminal_safe_line(typed), addr.error().message());
}

// The match is exact, so different capitals, an empty string or any other word gives nullopt,
// which the caller has to handle rather than get a default intent.
std::optional<proto::AttachIntent> intent_from_text(std::string_view text) {
  if (text == "viewer") return proto::AttachIntent::Viewer;
  if (text == "control") return proto::AttachIntent::Control;
  if (text == "take") return proto::AttachIntent::Take;
  return std::nullopt;
}

}  // namespace kyt::cli
