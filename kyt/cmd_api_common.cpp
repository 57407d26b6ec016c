/*
 * Thin helpers that send lines and text to stderr and stdout, make text fit to print, and create
 * or delete marker files, holding no state between calls.
 */
#include "kyt/cmd_api_common.h"

#include <unistd.h>

#include <system_error>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/broken_pipe.h"
#include "kyt-platform/data_home.h"

namespace kyt::cli {

void api_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::write_stderr(text);
}

std::string shown(std::string_view text) { return proto::terminal_safe_line(text); }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

platform::PlatformResult<void> write_marker(const std::filesystem::path& file) {
  return platform::touch_private_file(file);
}

// True only when this call deleted something: a missing path gives false with ec clear, and a
// failure sets ec instead of throwing.
bool remove_marker(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::remove(file, ec) && !ec;
}

bool write_stdout(std::string_view text) { return platform::write_stdout(text); }

}  // namespace kyt::cli
