#pragma once
// The records an adapter's digest source writes, one JSON text per
// transcript line: a DigestRecord (input, agent text or a tool use) or, for
// a line whose object has the key "context_kind", a ContextRecord. Only read.
//
// Object or array form; in the array form only the first element is
// required. Unknown keys are skipped, repeated keys refused; only JSON white
// space may follow the value; nesting is limited to 127 levels.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"

namespace kyt::proto {

enum class DigestRole { Input, Agent, Tool };

inline auto json_schema(json::For<DigestRole>) {
  return json::enumeration<DigestRole>(
      {{DigestRole::Input, "input"}, {DigestRole::Agent, "agent"}, {DigestRole::Tool, "tool"}});
}

struct ToolRef {
  std::string name;
  std::string arg;  // empty when absent
  bool operator==(const ToolRef&) const = default;
};

inline auto json_schema(json::For<ToolRef>) {
  return json::record("ToolRef", json::req("name", &ToolRef::name), json::def("arg", &ToolRef::arg));
}

struct DigestRecord {
  DigestRole role = DigestRole::Input;
  std::string text;  // empty when absent
  std::optional<ToolRef> tool;
  std::optional<std::string> ts;
  bool operator==(const DigestRecord&) const = default;

  // The record held in one transcript line, or the decode error with its
  // position in the line.
  static std::expected<DigestRecord, json::Error> deserialize(std::string_view line);
};

inline auto json_schema(json::For<DigestRecord>) {
  return json::record("DigestRecord", json::req("role", &DigestRecord::role), json::def("text", &DigestRecord::text),
                      json::def("tool", &DigestRecord::tool), json::def("ts", &DigestRecord::ts));
}

struct ContextRecord {
  std::string context_kind;
  std::string body;  // empty when absent
  std::optional<std::string> ts;
  bool operator==(const ContextRecord&) const = default;

  // As DigestRecord::deserialize.
  static std::expected<ContextRecord, json::Error> deserialize(std::string_view line);
};

inline auto json_schema(json::For<ContextRecord>) {
  return json::record("ContextRecord", json::req("context_kind", &ContextRecord::context_kind),
                      json::def("body", &ContextRecord::body), json::def("ts", &ContextRecord::ts));
}

}  // namespace kyt::proto
