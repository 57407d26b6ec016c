#pragma once
// Digest records: an endpoint's conversation as a list of turns, what the
// digest hub pushes to followers, and the requests it serves.
//
// Read from a parsed value with json::from_value<T> (the payload of an
// envelope) and written with json::to_value / to_string / to_string_pretty.
// Records take the object form (unknown keys skipped, "missing field `x`")
// or the array form ("struct Turn with 4 elements"; too many elements give
// "fewer elements in array"). A DigestEntry is an object with one key, the
// variant name, whose value holds the variant's fields as an object.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kyt-json/json_union.h"

namespace kyt::proto {

struct ToolUse {
  std::string name;
  std::string arg;
  bool operator==(const ToolUse&) const = default;
};

inline auto json_schema(json::For<ToolUse>) {
  return json::record("ToolUse", json::req("name", &ToolUse::name), json::req("arg", &ToolUse::arg));
}

// Agent text. seq and ts are written only when present.
struct DigestAgent {
  std::string text;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> ts;
  bool operator==(const DigestAgent&) const = default;
};
// A run of tool uses. seq and ts are written only when present.
struct DigestToolSprint {
  std::vector<ToolUse> tools;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> ts;
  bool operator==(const DigestToolSprint&) const = default;
};
// A boundary of the given kind; ts is always written (null when absent).
struct DigestBoundary {
  std::string kind;
  std::optional<std::string> ts;
  bool operator==(const DigestBoundary&) const = default;
};
// A context note; ts is always written (null when absent).
struct DigestContext {
  std::string kind;
  std::string body;
  std::optional<std::string> ts;
  bool operator==(const DigestContext&) const = default;
};

inline auto json_schema(json::For<DigestAgent>) {
  return json::record("DigestEntry::Agent", json::req("text", &DigestAgent::text),
                      json::def("seq", &DigestAgent::seq, json::skip_default),
                      json::def("ts", &DigestAgent::ts, json::skip_default));
}
inline auto json_schema(json::For<DigestToolSprint>) {
  return json::record("DigestEntry::ToolSprint", json::req("tools", &DigestToolSprint::tools),
                      json::def("seq", &DigestToolSprint::seq, json::skip_default),
                      json::def("ts", &DigestToolSprint::ts, json::skip_default));
}
inline auto json_schema(json::For<DigestBoundary>) {
  return json::record("DigestEntry::Boundary", json::req("kind", &DigestBoundary::kind),
                      json::def("ts", &DigestBoundary::ts));
}
inline auto json_schema(json::For<DigestContext>) {
  return json::record("DigestEntry::Context", json::req("kind", &DigestContext::kind),
                      json::req("body", &DigestContext::body), json::def("ts", &DigestContext::ts));
}

struct DigestEntry : std::variant<DigestAgent, DigestToolSprint, DigestBoundary, DigestContext> {
  using variant::variant;
};

inline auto json_schema(json::For<DigestEntry>) {
  return json::external<DigestEntry>("DigestEntry",
                                     {json::struct_variant("Agent"), json::struct_variant("ToolSprint"),
                                      json::struct_variant("Boundary"), json::struct_variant("Context")});
}

// One input and what followed it.
struct Turn {
  std::optional<std::string> input;  // written as null when absent
  std::vector<DigestEntry> entries;
  std::optional<std::uint64_t> input_seq;  // written only when present
  bool partial = false;                    // written only when true
  bool operator==(const Turn&) const = default;
};

inline auto json_schema(json::For<Turn>) {
  return json::record("Turn", json::opt("input", &Turn::input), json::req("entries", &Turn::entries),
                      json::opt("input_seq", &Turn::input_seq, json::skip_none),
                      json::def("partial", &Turn::partial, json::skip_default));
}

struct Digest {
  std::vector<Turn> turns;
  bool operator==(const Digest&) const = default;

  // The digest as text lines, turn by turn: "» input words\n", then per
  // entry "  agent words\n", "  used: a(x), b\n", "── /kind ──\n" or
  // "  + [kind] body words\n"; words are split at Unicode white space and
  // joined by single blanks. Empty for a digest without turns.
  std::string render_text() const;
  // The pretty JSON text (two spaces per level).
  std::string to_pretty_json() const;
};

inline auto json_schema(json::For<Digest>) { return json::record("Digest", json::req("turns", &Digest::turns)); }

// A change pushed to followers.
struct DigestUpdate {
  std::uint64_t version = 0;
  std::uint64_t from = 0;
  std::vector<Turn> turns;
  bool operator==(const DigestUpdate&) const = default;

  // The compact JSON text: keys version, from, turns, no white space.
  std::string to_json() const;
};

inline auto json_schema(json::For<DigestUpdate>) {
  return json::record("DigestUpdate", json::req("version", &DigestUpdate::version),
                      json::req("from", &DigestUpdate::from), json::req("turns", &DigestUpdate::turns));
}

// Per-request overrides of the adapter's digest settings; each written only
// when present.
struct DigestOverride {
  std::optional<json::Usize> window_turns;
  std::optional<json::Usize> arg_truncation;
  std::optional<bool> sprint_collapse;
  bool operator==(const DigestOverride&) const = default;
};

inline auto json_schema(json::For<DigestOverride>) {
  return json::record("DigestOverride", json::def("window_turns", &DigestOverride::window_turns, json::skip_default),
                      json::def("arg_truncation", &DigestOverride::arg_truncation, json::skip_default),
                      json::def("sprint_collapse", &DigestOverride::sprint_collapse, json::skip_default));
}

// A request to the digest hub ("digest_subscribe", "digest_reproject", ...).
// Read by the hub with id required, from_version 0 and over empty when
// absent; written with all three keys, over as an object.
struct DigestReq {
  std::string id;
  std::uint64_t from_version = 0;
  DigestOverride over;
  bool operator==(const DigestReq&) const = default;
};

inline auto json_schema(json::For<DigestReq>) {
  return json::record("DigestReq", json::req("id", &DigestReq::id), json::def("from_version", &DigestReq::from_version),
                      json::def("over", &DigestReq::over));
}

}  // namespace kyt::proto
