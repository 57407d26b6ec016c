#pragma once
// The route header: the one-line comment written ahead of routed context
// text, saying who produced it, when it was routed, by which node, and the
// per-node counters it carries, e.g.
//   <!-- kyt:source=llm kyt:routed_at_ms=5 kyt:node=alpha kyt:vector=a:3,b:1 -->
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::store {

enum class RouteSource { Direct, Llm };

// Counters by key, in ascending byte order of the keys.
using RouteVector = std::map<std::string, std::uint64_t>;

struct RouteHeader {
  RouteSource source = RouteSource::Direct;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;  // an empty text is a present node
  RouteVector vector;

  // The one-line text of the header (no line break).
  std::string render() const;
  // The header of one line (white space around it ignored); nullopt when
  // the line is not a header with a valid source and time.
  static std::optional<RouteHeader> parse(std::string_view line);

  bool operator==(const RouteHeader&) const = default;
};

// "direct" or "llm".
std::string_view route_source_text(RouteSource source);

// "key:value" items joined by ","; "" for an empty vector.
std::string render_route_vector(const RouteVector& vector);
// The vector of a vector token's value; unreadable items are skipped and a
// repeated key keeps the later value. Never fails.
RouteVector parse_route_vector(std::string_view text);
// RouteHeader::parse of the first line of `text` (up to the first line
// feed, a carriage return before it removed).
std::optional<RouteHeader> parse_route_header(std::string_view text);
// Raises the key's entry to at least `value`, inserting it when missing.
void raise_route_vector(RouteVector& vector, std::string_view key, std::uint64_t value);
// The element-wise maximum of `a` and `b` over the union of their keys.
RouteVector merge_route_vectors(const RouteVector& a, const RouteVector& b);

// How two vectors relate (the numbers are fixed).
enum class VectorOrder { Equal = 0, ANewer = 1, BNewer = 2, Concurrent = 3 };
// A is newer where one of its keys is missing from B or counts higher (a
// missing key is lower than any counter, 0 included); B in the mirror case;
// both is Concurrent, neither Equal.
VectorOrder compare_route_vectors(const RouteVector& a, const RouteVector& b);

}  // namespace kyt::store
