/*
 * Gives the api handlers their shared output and marker helpers, mostly thin wrappers over the
 * platform and store libraries. Outcome lines go to standard error, while text and message events
 * go to standard output, so a program reading the events never meets a status line. Handlers run
 * caller text through shown before formatting it into a line, since api_line itself only appends
 * the line feed and hands the text on.
 */
#include "kyt/api/common.h"

#include <unistd.h>

#include <system_error>

#include "kyt-store/home_door.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/message_io.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_registration.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/data_home.h"

namespace kyt::cli {

void api_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::write_stderr(for_person(text));
}

std::string shown(std::string_view text) { return proto::terminal_safe_line(text); }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

platform::PlatformResult<void> write_marker(const std::filesystem::path& file) {
  return platform::touch_private_file(file);
}

bool remove_marker(const std::filesystem::path& file) {
  return store::remove_home_file(file).value_or(false);
}

bool write_stdout(std::string_view text) { return platform::write_stdout(text); }

store::StoreError info_unreadable() {
  return store::StoreError::make(store::StoreErrc::NotFound, "info.json absent or unreadable");
}

void print_claimed_events(const std::filesystem::path& perch, const std::vector<store::TakenRow>& rows) {
  // The callback returns the result of its write, which is how show_claimed_rows learns whether
  // that row reached the reader.
  daemon::show_claimed_rows(perch, rows, store::TakeLeg::HookPoll, [](const store::TakenRow& row) {
    return write_stdout(message_event(row.from_id, row.body) + "\n");
  });
}

}  // namespace kyt::cli
