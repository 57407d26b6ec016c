/*
 * Judges how strongly a typed text matches a node and gathers the nodes matched most strongly.
 * node_naming rates one node, and NamedNodes::add uses that rating to keep, ignore or replace.
 * Both rest on the enum's order, None below IdPrefix below Label.
 */
#include "kyt-identity/node_naming.h"

#include <algorithm>

namespace kyt::store {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

NodeNaming node_naming(std::string_view text, std::string_view node, const std::optional<std::string>& label) {
  if (text.empty()) return NodeNaming::None;
  // The label is tried first, so a text that fits both the label and the id counts as the stronger
  // Label.
  if (label && iequals_ascii(*label, text)) return NodeNaming::Label;
  if (node.size() >= text.size() && iequals_ascii(node.substr(0, text.size()), text)) return NodeNaming::IdPrefix;
  return NodeNaming::None;
}

void NamedNodes::add(const std::string& node, NodeNaming how) {
  if (how == NodeNaming::None || how < best_) return;
  // After two IdPrefix nodes, a first Label empties the list and stands alone; later IdPrefix
  // nodes then fall out at the check above.
  if (how > best_) {
    best_ = how;
    nodes_.clear();
  }
  if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
}

}  // namespace kyt::store
