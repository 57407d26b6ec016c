/*
 * Cuts a long rendered event into numbered parts that each repeat the wrapper, and pulls tagged
 * blocks out of context text. chunk_event first makes sure the text is valid UTF-8, then split
 * checks the element's shape, works out how many bytes are left for content, cuts the body at
 * character boundaries and only then formats the parts, since each one states the total. Functions
 * that work on views copy their results into strings before returning, so a repaired local copy
 * may go out of scope.
 */
#include "kyt-proto/chunk.h"

#include <fmt/format.h>

#include <cstdint>

#include "kyt-codec/utf8.h"
#include "kyt-proto/event_markup.h"

namespace kyt::proto {
namespace {

// Fixed bytes of a later part ("<EVENT-PART seq=\"" … "</EVENT-PART>" without
// the two numbers) plus the 8-digit id and 8 bytes kept for the numbers.
constexpr std::size_t kLaterOverhead = 55;
// The first part also has the blank before the attribute text.
constexpr std::size_t kFirstOverhead = 56;
// A limit that leaves less room than this returns the event whole. It also exceeds the longest
// UTF-8 character, 4 bytes, so each piece can make progress.
constexpr std::size_t kMinPieceBudget = 32;

// Sizes are unsigned, so a plain subtraction with a small limit would wrap to a huge budget; this
// stops at 0.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Bytes of the form 10xxxxxx continue a character. Any index at or past the end counts as a
// boundary, which stops the forward scan in piece_end.
bool is_char_boundary(std::string_view text, std::size_t i) {
  return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// End of the piece that starts at `start` with `budget` bytes: the last
// character boundary within the budget, else the first one after it.
std::size_t piece_end(std::string_view body, std::size_t start, std::size_t budget) {
  // Comparing with what remains, rather than adding first, avoids overflow for a huge budget and
  // also handles an empty body.
  if (budget >= body.size() - start) return body.size();
  std::size_t candidate = start + budget;
  for (std::size_t end = candidate; end > start; --end) {
    if (is_char_boundary(body, end)) return end;
  }
  std::size_t end = candidate + 1;
  while (!is_char_boundary(body, end)) ++end;
  return end;
}

std::vector<std::string> split(std::string_view text, std::size_t limit,
                               std::chrono::system_clock::time_point now) {
  std::vector<std::string> unchanged{std::string(text)};
  if (text.size() <= limit) return unchanged;
  if (!text.starts_with('<')) return unchanged;
  std::size_t gt = text.find('>', 1);
  if (gt == std::string_view::npos) return unchanged;
  std::size_t blank = text.find(' ', 1);
  // With no blank, npos compares greater than gt, so the tag name runs up to the ">". The name
  // must match exactly: "EVENTS" and "EVENT-PART" are left alone.
  std::size_t tag_end = blank < gt ? blank : gt;
  if (text.substr(1, tag_end - 1) != "EVENT") return unchanged;
  std::string_view after = text.substr(gt + 1);
  if (after.size() < kEventClose.size() || !after.ends_with(kEventClose)) return unchanged;

  std::string_view attrs;
  if (blank < gt) attrs = trim_white_space(text.substr(blank + 1, gt - blank - 1));
  std::size_t later_budget = saturating_sub(limit, kLaterOverhead);
  // The attributes are paid for by the first part alone. With a limit of 400 and 20 bytes of
  // attributes, the first piece gets 400 - 56 - 20 = 324 bytes and later ones 345.
  std::size_t first_budget = saturating_sub(saturating_sub(limit, kFirstOverhead), attrs.size());
  if (later_budget < kMinPieceBudget || first_budget < kMinPieceBudget) return unchanged;

  std::string_view body = after.substr(0, after.size() - kEventClose.size());
  // An empty body still gets one (empty) part, so the event is not lost.
  std::vector<std::string_view> pieces;
  // The pieces are views into the text and adjoin without gaps, so joining them gives back the
  // exact body.
  std::size_t start = 0;
  do {
    std::size_t end = piece_end(body, start, pieces.empty() ? first_budget : later_budget);
    pieces.push_back(body.substr(start, end - start));
    start = end;
  } while (start < body.size());

  std::string id = event_part_id(now);
  std::size_t n = pieces.size();
  std::vector<std::string> parts;
  parts.reserve(n);
  for (std::size_t k = 1; k <= n; ++k) {
    if (k == 1 && !attrs.empty()) {
      parts.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\" {}>{}</EVENT-PART>", k, n,
                                  id, attrs, pieces[k - 1]));
    } else {
      parts.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\">{}</EVENT-PART>", k, n, id,
                                  pieces[k - 1]));
    }
  }
  return parts;
}

}  // namespace

std::string event_part_id(std::chrono::system_clock::time_point now) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::uint32_t low = nanos < 0 ? 0 : static_cast<std::uint32_t>(nanos);
  // The multiplier is odd, so different low halves give different ids. The low half itself repeats
  // after 2^32 nanoseconds, about 4.3 seconds.
  std::uint32_t mixed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(low) * 0x7F4A7C15u);
  return fmt::format("{:08x}", mixed);
}

std::vector<std::string> chunk_event(std::string_view text, std::size_t limit,
                                     std::chrono::system_clock::time_point now) {
  // The limit is applied after the repair, which can change the length. Invalid text therefore
  // comes back repaired even when it is short enough not to be cut.
  if (utf8_valid(text)) return split(text, limit, now);
  std::string repaired = utf8_lossy(text);
  return split(repaired, limit, now);
}

std::vector<std::string> chunk_event(std::string_view text, std::size_t limit) {
  return chunk_event(text, limit, std::chrono::system_clock::now());
}

std::optional<std::string> extract_tagged_block(std::string_view text, std::string_view tag) {
  std::string repaired;
  if (!utf8_valid(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  // Searching only behind the opening mark ignores a stray closing mark before it.
  std::string_view rest = text.substr(at + open.size());
  std::size_t end = rest.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim_white_space(rest.substr(0, end)));
}

ContextTiers split_context_tiers(std::string_view text) {
  ContextTiers tiers{extract_tagged_block(text, "live-context"),
                     extract_tagged_block(text, "project-context")};
  // A block that is present but empty holds "", not nullopt, so it does not trigger the fallback
  // to the whole text.
  if (!tiers.live && !tiers.project) {
    std::string repaired;
    if (!utf8_valid(text)) {
      repaired = utf8_lossy(text);
      text = repaired;
    }
    tiers.live = std::string(trim_white_space(text));
  }
  return tiers;
}

}  // namespace kyt::proto
