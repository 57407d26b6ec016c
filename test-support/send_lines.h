#pragma once
// What a send's outcome line may be when it succeeded: tests assert what
// the program promises, not one timing of it.
#include <array>
#include <string>
#include <string_view>

namespace kyt::testing {

// Whether `err` is exactly one line saying a send reached `to` (id@node) on
// another machine: printed by a listener there ("SENT(WAN):<to>"), stored
// there for the next one (" (spooled)": a listener busy past the send's
// bound prints it all the same), or already there from an earlier try
// (" (duplicate)"). Each is success; what the listener printed is checked
// on its own.
inline bool sent_wan_line(std::string_view err, std::string_view to) {
  static constexpr std::array<std::string_view, 3> kTails{"", " (spooled)", " (duplicate)"};
  for (std::string_view tail : kTails)
    if (err == "SENT(WAN):" + std::string(to) + std::string(tail) + "\n") return true;
  return false;
}

}  // namespace kyt::testing
