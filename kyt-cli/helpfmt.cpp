/*
 * Turns light markup into terminal text and decides whether a stream gets colour. The renderer is
 * one left-to-right scan: each round looks at the next byte, consumes a complete construct or
 * copies what is there, and moves on, so unfinished markup comes out as plain text. Headings and
 * strong text call the renderer again on their content, while code spans are copied literally. The
 * colour decision is a pure function of its arguments; the stream functions gather those from the
 * environment and the descriptor.
 */
#include "kyt-cli/helpfmt.h"

#include <cstdlib>
#include <unistd.h>

#include "kyt-cli/cli_output.h"
#include "kyt-codec/utf8.h"

namespace kyt::cli {

namespace {

// kyt's own styling, which the person writers keep (`sgr`).
const std::string kBoldOn = sgr("1");
// Each off code ends just its own attribute, so a code span inside a heading drops the cyan and
// leaves the bold on.
const std::string kBoldOff = sgr("22");
const std::string kCyanOn = sgr("36");
const std::string kCyanOff = sgr("39");
constexpr char kEsc = '\x1b';

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Position of the first `marker` at or after `start`, or npos. The text in
// between may cross a line feed only onto an indented continuation line.
std::size_t find_closing(std::string_view in, std::size_t start, std::string_view marker) {
  std::size_t pos = in.find(marker, start);
  if (pos == std::string_view::npos) return pos;
  for (std::size_t j = start; j < pos; ++j) {
    if (in[j] != '\n') continue;
    // A line feed directly before the marker also fails, as no continuation text follows it.
    if (j + 1 >= pos || !is_blank(in[j + 1])) return std::string_view::npos;
  }
  return pos;
}

// The length comes from the lead byte alone: 0xE2 gives 3. Stray continuation bytes and 0xF8
// upwards count as 1, so the scan still advances.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

void wrap(std::string& out, bool color, std::string_view on, std::string_view inner, std::string_view off) {
  if (color) out += on;
  out += inner;
  if (color) out += off;
}

std::string render(std::string_view in, bool color) {
  std::string out;
  out.reserve(in.size() + 16);
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    char c = in[i];
    if (c == kEsc) {
      if (i + 1 < n && in[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < n && !is_ascii_letter(in[j])) ++j;
        // A sequence ends at its first ASCII letter, as in ESC[1m. Without one, the rest of the
        // text is copied unchanged.
        std::size_t end = j < n ? j + 1 : n;
        out.append(in.substr(i, end - i));
        i = end;
      } else {
        out += c;
        ++i;
      }
      continue;
    }
    // Line start is judged by the output so far, which is empty at the start of a nested call too.
    if (c == '#' && (out.empty() || out.back() == '\n')) {
      std::size_t k = 0;
      while (i + k < n && in[i + k] == '#') ++k;
      if (k <= 6 && i + k < n && is_blank(in[i + k])) {
        std::size_t p = i + k;
        while (p < n && is_blank(in[p])) ++p;
        std::size_t e = in.find('\n', p);
        if (e == std::string_view::npos) e = n;
        wrap(out, color, kBoldOn, render(in.substr(p, e - p), color), kBoldOff);
        // The line feed is left for the next round, which copies it and so lets the next line be a
        // heading.
        i = e;
        continue;
      }
      // Seven '#' or a missing blank end up here. Once one '#' is written, the output no longer
      // ends in a line feed, so the others are copied as plain text.
      out += c;
      ++i;
      continue;
    }
    if (c == '`') {
      std::size_t close = find_closing(in, i + 1, "`");
      // An empty pair is no span, and its backticks are printed.
      if (close != std::string_view::npos && close > i + 1) {
        wrap(out, color, kCyanOn, in.substr(i + 1, close - i - 1), kCyanOff);
        i = close + 1;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      std::size_t rb = find_closing(in, i + 1, "]");
      if (rb != std::string_view::npos && rb + 1 < n && in[rb + 1] == '(') {
        std::size_t rp = find_closing(in, rb + 2, ")");
        if (rp != std::string_view::npos) {
          // Only the link's text is kept, copied without rendering; the target is dropped.
          out.append(in.substr(i + 1, rb - i - 1));
          i = rp + 1;
          continue;
        }
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '*' && i + 1 < n && in[i + 1] == '*') {
      std::size_t close = find_closing(in, i + 2, "**");
      if (close != std::string_view::npos && close > i + 2) {
        wrap(out, color, kBoldOn, render(in.substr(i + 2, close - i - 2), color), kBoldOff);
        i = close + 2;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    std::size_t len = utf8_length(static_cast<unsigned char>(c));
    // A character cut off at the end of the text is clamped: a final lone 0xE2 asks for 3 bytes
    // and gets 1.
    if (i + len > n) len = n - i;
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// The value of `name` when set and valid UTF-8.
std::optional<std::string_view> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!proto::utf8_valid(s)) return std::nullopt;
  return s;
}

bool stream_color_enabled(int fd) {
  // NO_COLOR counts by presence alone, so even an empty value is passed on as set.
  return color_decision(::isatty(fd) == 1, std::getenv("NO_COLOR") != nullptr, utf8_env("CLICOLOR"),
                        utf8_env("CLICOLOR_FORCE"));
}

}  // namespace

std::string render_help_markdown(std::string_view text, bool color) { return render(text, color); }

bool color_decision(bool is_terminal, bool no_color_set, std::optional<std::string_view> clicolor,
                    std::optional<std::string_view> clicolor_force) {
  if (clicolor_force && !clicolor_force->empty() && *clicolor_force != "0") return true;
  if (no_color_set) return false;
  // A CLICOLOR of "1" does not force colour into a pipe, and a longer value such as "00" is
  // ignored, leaving the terminal test below.
  if (clicolor && clicolor->size() == 1) return is_terminal && *clicolor != "0";
  return is_terminal;
}

bool stdout_color_enabled() { return stream_color_enabled(STDOUT_FILENO); }

bool stderr_color_enabled() { return stream_color_enabled(STDERR_FILENO); }

}  // namespace kyt::cli
