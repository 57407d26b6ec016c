#pragma once
// The endpoint type tag a perch record keeps in its `state` field.
#include <string>
#include <string_view>

namespace kyt::proto {

struct EndpointType {
  enum class Kind { ReadyAgent, LiveAgent, Psyche, Worker, KytNode, PresenceChannel, Shell, Other };
  Kind kind = Kind::Other;
  // Shell: the shell's name (the tag after "shell:"); Other: the whole tag;
  // empty for the fixed kinds.
  std::string text;

  // Reads a tag: the six fixed tags exactly (case-sensitive), "shell:<name>",
  // else Other holding the whole text. Never fails.
  static EndpointType parse(std::string_view tag);

  bool operator==(const EndpointType&) const = default;
};

}  // namespace kyt::proto
