#pragma once
// The built-in how-to texts for agents: name, one-line summary, body.
#include <span>
#include <string_view>

namespace kyt::cli {

struct HowToTopic {
  std::string_view name;
  std::string_view summary;
  std::string_view body;  // markdown-like text, first-level heading first, line break last
};

// The four topics in listing order: ready, send, subnet, live.
std::span<const HowToTopic> how_to_topics();

}  // namespace kyt::cli
