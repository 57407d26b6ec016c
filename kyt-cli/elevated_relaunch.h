#pragma once
// What the trust-changing subnet commands need when they run without
// administrator rights: the elevation check, the quoting of arguments for a
// POSIX shell and for a Windows command line, and the printable command that
// re-runs the current one elevated. On Linux elevated means an effective uid
// of 0 and the re-run is shown in its `sudo` form; nothing re-runs itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::cli {

enum class Elevation { Elevated, NotElevated, Undetermined };

// Elevated when the effective uid is 0 or the command was run through sudo
// and has dropped to the user who ran it (platform::elevated_through_sudo),
// else NotElevated (the check cannot fail on Linux). Callers treat
// Undetermined like NotElevated.
Elevation is_process_elevated();

// `text` unchanged when it is non-empty and made only of ASCII letters,
// digits and "-_./:@=+,"; otherwise wrapped in single quotes, each inner
// single quote written as '\''.
std::string quote_shell_arg(std::string_view text);

// `text` unchanged when it is non-empty and holds no blank, tab or double
// quote; otherwise wrapped in double quotes with the backslashes before a
// double quote (and at the end) doubled and the double quote escaped.
std::string quote_windows_arg(std::string_view text);

// quote_windows_arg of each argument, joined by single blanks.
std::string join_quoted_args(const std::vector<std::string>& args);

// "run as administrator:\n  sudo <program> <args...>", each part quoted
// with quote_shell_arg; with variables in `keep_env`, "sudo
// --preserve-env=<A>,<B>" heads it, so the command run under sudo keeps the
// caller's data home and runtime folder (sudo drops them otherwise).
std::string quote_command_display(std::string_view program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& keep_env = {});

// "<message>\nre-run elevated:\n  <quote_command_display>": the hint of a
// trust-changing command that lacks the rights.
std::string elevation_hint(std::string_view message, std::string_view program, const std::vector<std::string>& args,
                           const std::vector<std::string>& keep_env = {});

// The running executable's path as text (/proc/self/exe), or "kyt" when it
// cannot be read.
std::string relaunch_program();

struct RelaunchOutcome {
  bool relaunched = false;
  int exit_code = 0;  // meaningful only when relaunched
};

// Re-running the command elevated in a window of its own has no Linux
// counterpart: never re-runs, always {false, 0}; the caller refuses with
// its hint.
RelaunchOutcome relaunch_elevated();

// elevation_hint of `message` for this process: relaunch_program and the
// process's own arguments, keeping KYT_HOME and XDG_RUNTIME_DIR when they
// are set and not empty.
std::string elevation_retry_hint(std::string_view message);

// The gate of the trust-changing subnet commands. Nothing when the process
// is elevated; otherwise prints "ELEVATION_REQUIRED: <action> mutates this
// machine's trust material — re-run elevated (run as administrator / root)"
// with its re-run hint on standard error and gives the exit code (3).
std::optional<int> require_elevation(std::string_view action);

// Keeps an elevated window open at the end of a command that opened it for
// itself. On Linux no command runs in a window of its own: nothing.
void close_window_prompt();

// True when standard input is a terminal.
bool stdin_is_console();

// True when the caller is an agent session (ULK_SESSION_ID, KYT_AGENT_ID or
// KYT_ENDPOINT_ID set and not empty): such a caller has a terminal of its
// own but is not a person, so it is never asked for consent.
bool caller_is_agent_session();

}  // namespace kyt::cli
