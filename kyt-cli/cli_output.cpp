#include "kyt-cli/cli_output.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-platform/broken_pipe.h"

namespace kyt::cli {

namespace {

// The opening of an `sgr` mark: ESC, then this process's key in braces.
const std::string& mark_opening() {
  static const std::string opening = [] {
    std::uint64_t key = 0;
    if (::getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
      key = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    return fmt::format("\x1b{{{:016x}}}", key);
  }();
  return opening;
}

bool is_sgr_param(char c) { return (c >= '0' && c <= '9') || c == ';'; }

}  // namespace

std::string sgr(std::string_view params) { return fmt::format("{}{}m", mark_opening(), params); }

std::string for_person(std::string_view text) {
  const std::string& opening = mark_opening();
  std::string out;
  std::size_t done = 0;  // text before this was already moved to `out`
  std::size_t from = 0;  // where the next mark is looked for
  for (std::size_t at; (at = text.find(opening, from)) != std::string_view::npos;) {
    std::size_t end = at + opening.size();
    while (end < text.size() && is_sgr_param(text[end])) ++end;
    if (end >= text.size() || text[end] != 'm') {
      from = at + 1;  // not a whole mark: it is cleaned with the text around it
      continue;
    }
    out += proto::terminal_safe(text.substr(done, at - done));
    out += "\x1b[";
    out.append(text.substr(at + opening.size(), end - at - opening.size()));
    out += 'm';
    done = from = end + 1;
  }
  out += proto::terminal_safe(text.substr(done));
  return out;
}

void print_out(std::string_view text) { print_data(for_person(text)); }

void print_data(std::string_view bytes) {
  if (!platform::write_stdout(bytes)) {
    int err = errno;
    throw FatalError(std::string("failed printing to stdout: ") + std::strerror(err), err);
  }
}

void print_err(std::string_view text) {
  if (!platform::write_stderr(for_person(text))) {
    int err = errno;
    throw FatalError(std::string("failed printing to stderr: ") + std::strerror(err), err);
  }
}

int print_failure(std::string_view line) {
  print_err(std::string(line) + "\n");
  return 1;
}

}  // namespace kyt::cli
