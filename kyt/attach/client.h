#pragma once
// The terminal attach client (`kyt rc`, `endpoint run`, the picker): joins
// this terminal to an endpoint's hosted session on this node or another
// node of a joined subnet, through the local broker's network host.
//
// Every failure to attach (an invalid address, a pre-check refusal, no
// daemon, no live session, a refusal by the hosting side, input that was
// not delivered) and every end that is neither a detach nor the program's
// exit (displaced, no output, a connection lost for good) is the error
// result: one line, exit 1 for `kyt rc`.
// Pre-checks (controlled by someone else, offline) end without touching
// the terminal; then the attach connects, puts the
// terminal in raw mode, writes the session's output, forwards input and size
// (not for a viewer), rides out a lost connection within a 30-second
// reconnect window, restores the terminal and prints one closing line.
// SIGINT, SIGTERM and SIGHUP end an attach as a detach, terminal restored
// (with piped input, as a failure that counts the input).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-platform/console_mode.h"
#include "kyt-proto/attach_intent.h"
#include "kyt-proto/attach_record.h"
#include "kyt-proto/ipc_session_records.h"
#include "kyt-store/perch_record.h"

namespace kyt::cli {

inline constexpr std::chrono::seconds kReconnectWindow{30};
inline constexpr std::chrono::seconds kNoOutputLimit{30};
inline constexpr std::chrono::milliseconds kAttachPoll{40};

// How one attach ended.
struct EndExited {
  std::optional<std::int32_t> code;
};
struct EndDetached {};
struct EndDisplaced {
  std::string by;
};
struct EndDaemonDropped {};
struct EndSevered {};
// What the last reconnect attempt of a window found.
enum class LastTry {
  None,         // no attempt finished within the window
  DaemonDown,   // no daemon answers on this machine
  Gone,         // no node lists a live session of the endpoint any more
  Unreachable,  // the endpoint's node did not answer
  Failed,       // another failure
};
struct EndReconnectFailed {
  std::string reason;
  bool daemon_down = false;  // a session on this node whose daemon is down at the window's end
  LastTry last = LastTry::None;
  std::string last_text;  // the last attempt's own words
};
struct EndNoOutput {};
struct EndNoLiveSession {};
// The hosting side refused the attach, or could not deliver its input.
// Typed input is counted here; piped input is counted apart, against the
// whole input (piped_input_text).
struct EndRefused {
  std::string reason;
  std::optional<std::uint64_t> delivered;  // typed input bytes that reached the session, as the host counted them
  std::uint64_t sent = 0;                  // typed input bytes this attach sent on its connection
};
struct EndFailed {
  std::string message;
};
using AttachEnd = std::variant<EndExited, EndDetached, EndDisplaced, EndDaemonDropped, EndSevered,
                               EndReconnectFailed, EndNoOutput, EndNoLiveSession, EndRefused, EndFailed>;

// What closing prints (possibly nothing) and the error result, if any.
struct Closing {
  std::string printed;
  std::optional<std::string> error;
  bool operator==(const Closing&) const = default;
};

// How a record from the hosting side ends the attach: the program's exit, a
// displacement (`by` as sent), or a refusal that counts the `sent` input
// bytes of this connection; nullopt for a record that does not end it.
std::optional<AttachEnd> end_of_record(const proto::AttachRecord& record, std::uint64_t sent);

// What an attach knows of its piped input.
struct PipedCounts {
  std::uint64_t read = 0;  // bytes of the input read from standard input
  std::uint64_t sent = 0;  // of those, sent to the hosting side (on every connection)
  bool sent_all = false;   // the input ended and every byte of it was sent
  std::optional<std::uint64_t> size;  // the whole input's size, when known (a file, or an input read to its end)
  std::uint64_t written = 0;  // the most the hosting side said was written to the program
  std::uint64_t have = 0;     // the most it said the session has
  // The input up to here was handed to a hosting side that went away (its
  // broker ended, its connection was lost) before it confirmed it: the
  // program may have read any of it (0 when none went away).
  std::uint64_t unconfirmed = 0;
  // The run of the program the input went to ended (its daemon stopped or
  // was killed), or its session lost what it held, before it said all it
  // took: up to here its program may have read the input before it was
  // cut off, and none of it arrives any more (0 when nothing was cut off).
  std::uint64_t run_ended_upto = 0;
  bool operator==(const PipedCounts&) const = default;
};

// What can still become of the input bytes sent and not yet known to be
// written to the program, once the attach failed. Bytes handed to a
// hosting side that went away before it confirmed them may still arrive
// whatever the fate (PipedCounts::unconfirmed).
enum class InputFate {
  Lost,     // the program ended, saying what it was written: no more reaches it
  Queued,   // the hosting side refused the rest: those the session has may still reach it
  Unknown,  // the attach ended without a word on them: any of them may still arrive
  // The connection to this machine's daemon dropped and no reconnect
  // followed: what was not yet in the session went with the daemon, so
  // only those handed to a hosting side that went away
  // (PipedCounts::unconfirmed) may still arrive.
  Severed,
};

// The count every failure of an attach with piped input ends its line
// with: the input's size, how much of it was written to the program, how
// much may have reached a run that ended, how much may still arrive, and
// how much was not delivered; "W of the T bytes of piped input were
// written to the program, up to M more may have reached it before it was
// cut off, P were sent and may still arrive, and N were not delivered" (a
// part that counts nothing is left out). An input whose size is not known
// (a pipe not read to its end) is counted by its first bytes, those read.
std::string piped_input_text(const PipedCounts& counts, InputFate fate);

// How the program's exit ends an attach with piped input: nullopt when all
// of it was written to the program (a plain exit), else the failure, whose
// count is piped_input_text's with the exit's figure as what was written.
// A host that says what was written is believed; one built before that
// counts what reached the session's queue; one that counts nothing leaves
// it a plain exit.
std::optional<AttachEnd> end_of_piped_exit(const proto::AttachExit& exit, const PipedCounts& counts);
// The figure of the exit that end_of_piped_exit judges by, if any.
std::optional<std::uint64_t> written_at_exit(const proto::AttachExit& exit);

// How the end of the attach stream ends the attach: a stream whose reading
// failed (its connection lost) was severed, whatever came before; the
// hosting side's own end after piped input ended confirms that input; any
// other end is a severed attach once output came, else no live session.
AttachEnd end_of_stream(bool read_failed, bool input_finished, bool output_seen);

// How an interrupt (SIGINT, SIGTERM, SIGHUP) ends the attach: a detach at a
// terminal; with piped input a failure, whose count says what was sent and
// what never was, whether or not any of it was sent yet: before the input
// ended, after it ended and before the hosting side confirmed it, or
// while a lost connection is reconnected.
AttachEnd end_of_interrupt(bool piped_input, bool input_finished, bool reconnecting);

// How an error the broker reports during the attach ends it. The broker
// reports a failed send on the attach stream this way (its connection was
// lost, the far side took nothing within the bound), and the bytes of that
// send went nowhere: with piped input that is a severed attach, which
// resumes the input where the session has it or counts what was lost;
// else the error's text is the failure.
AttachEnd end_of_error_event(const proto::ErrorEvent& error, bool piped_input);

// How the program of a session ended, in words: "exit code 3", "killed by
// signal 9" (a code of 128 plus the signal's number), or "no exit code".
std::string session_end_words(std::optional<std::int32_t> code);

// The closing of `end` for endpoint `id`; `node_label` is absent for a
// session on this node. Texts of the hosting side lose control characters.
Closing closing_for(const AttachEnd& end, std::string_view id, const std::optional<std::string>& node_label);

// `text` with the transport's internal words for a node that did not answer
// in time said the way a person reads them: "the node did not answer within
// 10 s".
std::string readable_failure(std::string_view text);

// The reason a reconnect window opens with: the daemon connection dropped,
// or the connection was severed; one severed after the hosting side said
// nothing for kSilenceWorthSaying or longer says for how long ("(nothing
// had come from alpha for 62s)"), as a loss can be noticed that late (the
// connection to a killed node ends only at the transport's idle timeout),
// so the window's line tells all the time the attach waited.
inline constexpr std::chrono::seconds kSilenceWorthSaying{5};
std::string lost_reason(bool daemon_dropped, std::chrono::milliseconds silent, std::string_view node);

// The reconnect status drawing: clear, home, then the text "Reconnecting to
// {node}… {s}s" centred on the middle row of `console` (80 columns and row
// 12 when the size is unknown); `elapsed` is the time since the window
// opened.
std::string reconnect_status(std::string_view node, std::chrono::milliseconds elapsed,
                             std::optional<platform::ConsoleSize> console);

// The line an attach shows when its reconnect found the endpoint's program
// started again (its hosting daemon had stopped, or the session had gone):
// "[<id>: its program restarted — this is a new session]" on the bottom row
// of `console` (row 24 when the size is unknown), the cursor saved before
// and put back after, so the program's own screen goes on where it was.
std::string restarted_session_line(std::string_view id, std::optional<platform::ConsoleSize> console);
// Its text alone, and the row (from 1) it is drawn on.
std::string restarted_session_text(std::string_view id);
std::size_t restarted_session_row(std::optional<platform::ConsoleSize> console);
// Erases row `row` (from 1), the cursor saved before and put back after.
std::string erased_row(std::size_t row);

// The refusal of an attach to endpoint `id`, up on this node (or on the
// node labelled `node`), that has no session kyt hosts (a `kyt ready`
// listener in a terminal of its own).
std::string no_hosted_session_text(std::string_view id, std::optional<std::string_view> node = std::nullopt);

// The one-line refusal of a pre-check, or nullopt when the attach goes on:
// controlled by someone else (intent control only), or offline (unless
// just started, or `hosted`: its session lives here whatever the record
// says, as after `kyt endpoint stop`). `info` is the endpoint's info.json,
// absent when missing or unreadable.
std::optional<std::string> precheck_lines(std::string_view id, proto::AttachIntent intent, bool just_started,
                                          const std::optional<store::InfoJson>& info, bool hosted);

// What an attach to the typed address asks where. `local_form` is the
// address as this node reads it (remote::local_endpoint_of): the bare id
// when the address names this node, else the address unchanged.
struct AttachAddress {
  std::string lookup;    // the endpoint looked for among this node's sessions
  std::string dial;      // the address whose node is dialled when none is here
  std::string endpoint;  // the endpoint id the attach request names
  bool operator==(const AttachAddress&) const = default;
};
AttachAddress attach_address(std::string_view typed, std::string_view local_form);

// The error for an address that is no endpoint address, or nullopt.
std::optional<std::string> invalid_address(std::string_view typed);

// "viewer", "control" or "take"; nullopt for other words.
std::optional<proto::AttachIntent> intent_from_text(std::string_view text);

// The whole attach; prints to standard output and returns the error text
// the caller prints as "RC_FAIL:{id}: {error}".
std::expected<void, std::string> run_rc_attach(const std::string& id, std::string_view intent, bool just_started);

}  // namespace kyt::cli
