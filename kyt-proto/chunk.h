#pragma once
// Splitting long event elements into numbered <EVENT-PART> lines, and
// reading the tagged context blocks of a resume text.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

// Splits one rendered event longer than `limit` bytes into parts
// <EVENT-PART seq="k/n" id="…"[ attributes]>piece</EVENT-PART> whose pieces
// join to the escaped body; only the first part carries the attributes.
// Returns the text unchanged, as the only element, when it fits, is not an
// <EVENT> element, or the limit leaves too little room for a piece. Pieces
// never split a UTF-8 character; text that is not UTF-8 is repaired first.
// The shared id comes from `now`.
std::vector<std::string> chunk_event(std::string_view text, std::size_t limit,
                                     std::chrono::system_clock::time_point now);
// As above, reading the system clock once.
std::vector<std::string> chunk_event(std::string_view text, std::size_t limit);

// The 8 lower-case hexadecimal digits that name the parts of one event: the
// low 32 bits of the nanoseconds since the Unix epoch times 0x7F4A7C15
// (modulo 2^32); "00000000" for a time before the epoch.
std::string event_part_id(std::chrono::system_clock::time_point now);

// The trimmed text between the first "<tag>" and the next "</tag>" after
// it, or nullopt when either mark is missing.
std::optional<std::string> extract_tagged_block(std::string_view text, std::string_view tag);

struct ContextTiers {
  std::optional<std::string> live;
  std::optional<std::string> project;
  bool operator==(const ContextTiers&) const = default;
};

// The <live-context> and <project-context> blocks of `text`; when neither is
// present, the whole trimmed text is the live tier.
ContextTiers split_context_tiers(std::string_view text);

}  // namespace kyt::proto
