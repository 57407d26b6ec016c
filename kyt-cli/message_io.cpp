#include "kyt-cli/message_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/utf8.h"
#include "kyt-proto/chunk.h"
#include "kyt-proto/event_markup.h"

namespace kyt::cli {

namespace {

constexpr std::size_t kEventLineBudget = 400;

bool colour_on() {
  const char* force = std::getenv("FORCE_COLOR");
  if (force != nullptr) return std::strcmp(force, "0") != 0;
  return std::getenv("NO_COLOR") == nullptr && ::isatty(2) == 1;
}

// Writes all of `text` to fd 1; 0 or the errno of the failure.
int write_out(std::string_view text) {
  while (!text.empty()) {
    ssize_t k = ::write(1, text.data(), text.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(k));
  }
  return 0;
}

}  // namespace

std::string read_stdin_text() {
  auto read = read_stdin_bytes();
  std::string text = read ? std::move(*read) : std::move(read.error().first);
  if (!proto::utf8_valid(text)) return {};
  return text;
}

std::expected<std::string, std::pair<std::string, int>> read_stdin_bytes() {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t k = ::read(0, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::unexpected(std::make_pair(std::move(bytes), errno));
    if (k == 0) break;
    bytes.append(buf, static_cast<std::size_t>(k));
  }
  return bytes;
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t k = ::read(0, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::nullopt;
    if (k == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

void print_status_line(std::string_view line) {
  std::string out;
  if (colour_on()) {
    out = "\x1b[94m";
    out += line;
    out += "\x1b[0m\n";
  } else {
    out = std::string(line) + "\n";
  }
  print_err(out);
}

std::string message_event(std::string_view from, std::string_view body) {
  if (proto::is_event_markup(body)) return std::string(body);
  return proto::render_msg_event(from, body);
}

std::vector<std::string> message_event_lines(std::string_view from, std::string_view body) {
  return proto::chunk_event(message_event(from, body), kEventLineBudget);
}

int print_message_events(std::string_view from, std::string_view body) {
  std::string all;
  for (const auto& line : message_event_lines(from, body)) {
    all += line;
    all += '\n';
  }
  return write_out(all);
}

}  // namespace kyt::cli
