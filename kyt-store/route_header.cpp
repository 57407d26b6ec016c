/*
 * Converts route headers between their struct and their one-line comment text, and combines and
 * compares the counters they carry. Reading goes from parse_route_header, which cuts out the first
 * line, to RouteHeader::parse, which checks the comment marks, splits the inside into tokens and
 * hands a vector token to parse_route_vector. Malformed input gives nullopt or a skipped item
 * instead of an error. Merging is built on raise_route_vector, so counters only go up, and
 * comparing asks has_newer once in each direction. No state is kept between calls.
 */
#include "kyt-store/route_header.h"

#include <vector>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"

namespace kyt::store {

namespace {

// A decimal unsigned 64-bit number: an optional '+', then one or more ASCII
// digits and nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // A lone "+" becomes empty here and is refused by the next check; "-7" fails later, at its first
  // character.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Trims Unicode white space; invalid UTF-8 is left as it is.
std::string_view trim(std::string_view text) {
  if (!proto::utf8_valid(text)) return text;
  return proto::trim_white_space(text);
}

// The tokens of `text` split at runs of Unicode white space (ASCII white
// space only when the text is not UTF-8).
std::vector<std::string_view> split_white_space(std::string_view text) {
  const bool utf8 = proto::utf8_valid(text);
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  // npos means that no token is open; otherwise `start` is the offset of the current token's first
  // byte.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len = 1;
    bool space = false;
    if (utf8) {
      // Steps by whole code points, so a white space character of several bytes, such as U+00A0,
      // ends a token at its first byte and is skipped entirely.
      proto::Utf8Step step = proto::utf8_decode_step(text.substr(i));
      len = step.len;
      space = step.valid && proto::is_unicode_white_space(step.cp);
    } else {
      char c = text[i];
      space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    if (space) {
      // Only an open token is stored, so a run of white space yields no empty tokens.
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A token that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Leaves `token` untouched when the prefix does not match, which lets parse try one prefix after
// another on the same token.
bool take_prefix(std::string_view& token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return false;
  token.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string_view route_source_text(RouteSource source) { return source == RouteSource::Llm ? "llm" : "direct"; }

std::string RouteHeader::render() const {
  std::string out = fmt::format("<!-- kyt:source={} kyt:routed_at_ms={}", route_source_text(source), routed_at_ms);
  // A present but empty node is written as "kyt:node=", which keeps it distinct from no node when
  // read back.
  if (node) out += fmt::format(" kyt:node={}", *node);
  if (!vector.empty()) out += fmt::format(" kyt:vector={}", render_route_vector(vector));
  out += " -->";
  return out;
}

std::optional<RouteHeader> RouteHeader::parse(std::string_view line) {
  std::string_view t = trim(line);
  // 7 is the length of both marks together. "<!-->" passes the other two tests with overlapping
  // marks, and without the length test `t.size() - 7` would wrap around.
  if (t.size() < 7 || !t.starts_with("<!--") || !t.ends_with("-->")) return std::nullopt;
  std::string_view inner = trim(t.substr(4, t.size() - 7));
  // Kept apart from the header's fields, whose defaults could not show that a token was missing.
  std::optional<RouteSource> source;
  std::optional<std::uint64_t> routed_at;
  RouteHeader h;
  for (std::string_view token : split_white_space(inner)) {
    if (take_prefix(token, "kyt:source=")) {
      if (token == "direct") {
        source = RouteSource::Direct;
      } else if (token == "llm") {
        source = RouteSource::Llm;
      } else {
        // An unknown source also clears an earlier good one, so the last source token decides. The
        // time works the same way, as a failed parse_u64 assigns nullopt.
        source.reset();
      }
    } else if (take_prefix(token, "kyt:routed_at_ms=")) {
      routed_at = parse_u64(token);
    } else if (take_prefix(token, "kyt:node=")) {
      h.node = std::string(token);
    } else if (take_prefix(token, "kyt:vector=")) {
      // A later vector token replaces the whole vector; the two are not merged. Tokens with none
      // of these prefixes are ignored.
      h.vector = parse_route_vector(token);
    }
  }
  if (!source || !routed_at) return std::nullopt;
  h.source = *source;
  h.routed_at_ms = *routed_at;
  return h;
}

std::string render_route_vector(const RouteVector& vector) {
  std::string out;
  for (const auto& [key, value] : vector) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}", key, value);
  }
  return out;
}

RouteVector parse_route_vector(std::string_view text) {
  RouteVector v;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    std::string_view item = text.substr(start, len);
    // Splits at the last colon, so a key may contain colons itself: "d:e:4" is key "d:e" with
    // value 4.
    const std::size_t colon = item.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view key = trim(item.substr(0, colon));
      auto value = parse_u64(trim(item.substr(colon + 1)));
      if (!key.empty() && value) v.insert_or_assign(std::string(key), *value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return v;
}

std::optional<RouteHeader> parse_route_header(std::string_view text) {
  std::string_view line = text;
  const std::size_t lf = text.find('\n');
  if (lf != std::string_view::npos) {
    line = text.substr(0, lf);
    // parse trims a '\r' only from valid UTF-8; in other text it would stay and hide the closing
    // "-->".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return RouteHeader::parse(line);
}

void raise_route_vector(RouteVector& vector, std::string_view key, std::uint64_t value) {
  // try_emplace leaves an existing entry alone, so one lookup serves both inserting and raising.
  auto [it, inserted] = vector.try_emplace(std::string(key), value);
  if (!inserted && it->second < value) it->second = value;
}

RouteVector merge_route_vectors(const RouteVector& a, const RouteVector& b) {
  RouteVector out = a;
  for (const auto& [key, value] : b) raise_route_vector(out, key, value);
  return out;
}

namespace {

// True when `a` has a key missing from `b` or counting higher there.
bool has_newer(const RouteVector& a, const RouteVector& b) {
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    // A key missing from `b` counts as newer whatever its value, so {x:0} is newer than {}.
    if (it == b.end() || value > it->second) return true;
  }
  return false;
}

}  // namespace

VectorOrder compare_route_vectors(const RouteVector& a, const RouteVector& b) {
  const bool a_newer = has_newer(a, b);
  const bool b_newer = has_newer(b, a);
  if (a_newer && b_newer) return VectorOrder::Concurrent;
  if (a_newer) return VectorOrder::ANewer;
  return b_newer ? VectorOrder::BNewer : VectorOrder::Equal;
}

}  // namespace kyt::store
