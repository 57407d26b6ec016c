/*
 * Finds the first keyword of a hint that occurs in a message. Plain keywords are compared after
 * lower has run over both sides; patterns go to RE2 with the message unchanged.
 */
#include "kyt-runtime/hint_match.h"

#include <re2/re2.h>
#include <utf8proc.h>

namespace kyt::runtime {
namespace {

// Full Unicode lower-casing of UTF-8 text; invalid bytes are kept as they are.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // Copying a single byte and moving on by one guarantees progress and lets decoding resume at
    // the next byte.
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    i += static_cast<std::size_t>(n);
    // utf8proc_tolower returns one code point, so this two-code-point result is written by hand.
    if (c == 0x130) {  // capital I with dot lowers to i and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace

std::optional<std::string> match_hint(const Hint& hint, std::string_view message) {
  if (hint.keywords.empty()) return std::nullopt;
  std::string lowered;
  if (!hint.regex) lowered = lower(message);
  // Manifest order decides, not the position in the message.
  for (const std::string& keyword : hint.keywords) {
    if (hint.regex) {
      RE2::Options options;
      options.set_log_errors(false);
      const RE2 pattern(keyword, options);
      if (!pattern.ok()) continue;
      if (RE2::PartialMatch(message, pattern)) return keyword;
    } else if (lowered.find(lower(keyword)) != std::string::npos) {
      return keyword;
    }
  }
  return std::nullopt;
}

}  // namespace kyt::runtime
