#include "kyt-platform/bounded_echo.h"

#include <fmt/format.h>

namespace kyt::platform {

std::string bounded_echo(std::string_view text) {
  if (text.size() <= kEchoLimit) return std::string(text);
  std::size_t cut = kEchoLimit;
  // A continuation byte (10xxxxxx) is not where a character starts.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\u2026 ({} bytes in all)", text.substr(0, cut), text.size());
}

}  // namespace kyt::platform
