/*
 * Moves text between the process's standard streams and the messaging commands. Input is read
 * straight from fd 0 by the byte or by the block, and message bodies are turned into EVENT markup,
 * split and written to fd 1. Reads and writes interrupted by a signal are tried again, and a
 * failed write comes back as an errno.
 */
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

// FORCE_COLOR is looked at first and wins over NO_COLOR. Even an empty FORCE_COLOR turns colour
// on, and only "0" turns it off.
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
    // A write to a pipe may take only part of the text; the rest goes in the next round.
    text.remove_prefix(static_cast<std::size_t>(k));
  }
  return 0;
}

}  // namespace

std::string read_stdin_text() {
  auto read = read_stdin_bytes();
  std::string text = read ? std::move(*read) : std::move(read.error().first);
  // The check covers the whole text, so a read error that cuts a character in half gives an empty
  // result too.
  if (!proto::utf8_valid(text)) return {};
  return text;
}

std::expected<std::string, std::pair<std::string, int>> read_stdin_bytes() {
  // Most input is a short message: it is read through a small buffer on the
  // stack (a large one would reach pages of stack nothing else uses, each a
  // page fault). Longer input is read straight into the string's spare room,
  // which doubles whenever it runs out.
  std::string bytes;
  char head[4096];
  for (;;) {
    ssize_t k;
    int err = 0;
    if (bytes.size() < sizeof head) {
      k = ::read(0, head, sizeof head);
      // Saved at once, because the append may allocate and change errno.
      err = errno;
      if (k > 0) bytes.append(head, static_cast<std::size_t>(k));
    } else {
      const std::size_t have = bytes.size();
      // With 8192 bytes held and no spare capacity, up to 8192 more are asked for.
      const std::size_t room = bytes.capacity() > have ? bytes.capacity() - have : have;
      bytes.resize_and_overwrite(have + room, [&](char* p, std::size_t) {
        k = ::read(0, p + have, room);
        err = errno;
        // On end of input or an error the length falls back to `have`, so no unread bytes join the
        // string.
        return have + (k > 0 ? static_cast<std::size_t>(k) : 0);
      });
    }
    if (k < 0 && err == EINTR) continue;
    if (k < 0) return std::unexpected(std::make_pair(std::move(bytes), err));
    if (k == 0) break;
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
    // A last line without a line feed still counts. An empty line gives an empty string, not
    // nullopt.
    if (k == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::optional<std::string> prompt_answer(std::string_view line) {
  const std::string_view answer = proto::trim_white_space(line);
  if (answer.empty()) return std::nullopt;
  return std::string(answer);
}

void print_status_line(std::string_view line) {
  std::string out;
  if (colour_on()) {
    out = sgr("94");
    out += line;
    out += sgr("0") + "\n";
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
