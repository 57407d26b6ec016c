#include "kyt-nethost/bundle_name.h"

namespace kyt::daemon {

std::string bundle_name_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes belong to the character already replaced.
    if ((b & 0xC0) == 0x80) continue;
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    out.push_back(keep ? c : '_');
  }
  return out;
}

}  // namespace kyt::daemon
