/*
 * Tells whether the process has administrator rights and, when it lacks them, builds the command
 * line a person can copy to run it again under sudo. require_elevation drives this: it checks the
 * rights, lets relaunch_elevated try, then prints a hint assembled from the program path, the
 * process's own arguments and the names of the environment variables to keep. The program and its
 * arguments pass through the shell quoting, so they survive a paste into a shell. The Windows
 * quoting serves join_quoted_args and takes no part in that hint.
 */
#include "kyt-cli/elevated_relaunch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/de_elevation.h"
#include "kyt-platform/process_facts.h"

namespace kyt::cli {

Elevation is_process_elevated() {
  return ::geteuid() == 0 || platform::elevated_through_sudo() ? Elevation::Elevated : Elevation::NotElevated;
}

std::string quote_shell_arg(std::string_view text) {
  constexpr std::string_view kSafe = "-_./:@=+,";
  const auto safe = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSafe.find(c) != std::string_view::npos;
  };
  // Empty text has to be quoted, or the argument would vanish from the shell line. The ranges are
  // ASCII, so a byte of a multi-byte UTF-8 character also forces the quotes.
  if (!text.empty() && std::all_of(text.begin(), text.end(), safe)) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string quote_windows_arg(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The run of backslashes is already in the output; as many again plus one follow. Two
      // backslashes before a quote become five, which Windows argument parsing reads as two
      // backslashes and a literal quote.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  // The run at the end is doubled without the extra one, because the quote that follows must close
  // the argument.
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

std::string join_quoted_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += quote_windows_arg(a);
  }
  return out;
}

std::string quote_command_display(std::string_view program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& keep_env) {
  std::string line = "sudo ";
  if (!keep_env.empty()) {
    line += "--preserve-env=";
    for (std::size_t i = 0; i < keep_env.size(); ++i) line += (i == 0 ? "" : ",") + keep_env[i];
    line += ' ';
  }
  line += quote_shell_arg(program);
  for (const std::string& a : args) line += " " + quote_shell_arg(a);
  return "run as administrator:\n  " + line;
}

std::string elevation_hint(std::string_view message, std::string_view program, const std::vector<std::string>& args,
                           const std::vector<std::string>& keep_env) {
  return fmt::format("{}\nre-run elevated:\n  {}", message, quote_command_display(program, args, keep_env));
}

std::string relaunch_program() {
  auto path = platform::started_image_path();
  if (!path || path->empty()) return "kyt";
  return proto::utf8_lossy(*path);
}

RelaunchOutcome relaunch_elevated() { return {}; }

std::string elevation_retry_hint(std::string_view message) {
  // The data home and the runtime folder (where the daemon's sockets are)
  // the caller uses, which sudo would otherwise drop.
  std::vector<std::string> keep;
  for (const char* name : {"KYT_HOME", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') keep.emplace_back(name);
  }
  return elevation_hint(message, relaunch_program(), platform::own_arguments(), keep);
}

std::optional<int> require_elevation(std::string_view action) {
  if (is_process_elevated() == Elevation::Elevated) return std::nullopt;
  const std::string message = fmt::format(
      "ELEVATION_REQUIRED: {} mutates this machine's trust material \u2014 re-run elevated (run as administrator / "
      "root)",
      action);
  if (const RelaunchOutcome r = relaunch_elevated(); r.relaunched) return r.exit_code;
  print_err(elevation_retry_hint(message) + "\n");
  return 3;
}

void close_window_prompt() {}

bool stdin_is_console() { return ::isatty(STDIN_FILENO) == 1; }

bool caller_is_agent_session() {
  for (const char* name : {"ULK_SESSION_ID", "KYT_AGENT_ID", "KYT_ENDPOINT_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace kyt::cli
