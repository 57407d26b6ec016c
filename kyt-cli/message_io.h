#pragma once
// Console helpers shared by the messaging commands: the body read from
// standard input, the coloured status line, and printing messages as EVENT
// lines for an agent.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyt::cli {

// All of standard input; empty when it is not valid UTF-8. A read error
// keeps what was read before it.
std::string read_stdin_text();
// All of standard input as raw bytes; on a read error, what was read before
// it and the errno.
std::expected<std::string, std::pair<std::string, int>> read_stdin_bytes();

// One line of standard input, without its line feed (read byte by byte, so
// nothing after it is consumed); nullopt at end of input before any byte or
// on a read error.
std::optional<std::string> read_stdin_line();

// A typed answer to a prompt: `line` without leading and trailing Unicode
// white space (a code pasted with a no-break or an ideographic space around
// it), or nullopt when nothing is left.
std::optional<std::string> prompt_answer(std::string_view line);

// Writes `line` and a line break to standard error, bright blue when colour
// is on (FORCE_COLOR set and not "0"; else NO_COLOR unset and standard error
// a terminal).
void print_status_line(std::string_view line);

// The lines an agent is shown for one message: the msg EVENT (a body that is
// already EVENT markup passes unchanged), split into EVENT-PART lines of at
// most 400 bytes when longer.
std::vector<std::string> message_event_lines(std::string_view from, std::string_view body);
// The single EVENT text of a message (no splitting).
std::string message_event(std::string_view from, std::string_view body);

// Writes the lines of message_event_lines to standard output, each with a
// line break. Returns 0 when all was written, else the errno of the failed
// write (EPIPE when the reader went away). Never ends the process.
int print_message_events(std::string_view from, std::string_view body);

}  // namespace kyt::cli
