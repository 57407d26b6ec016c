#pragma once
// How a text a person typed names a node: by the node's label (ignoring
// ASCII case) or by the start of its id. A label names a node exactly, an id
// prefix only loosely, so where some nodes are named by their label the
// nodes that merely share the prefix are not meant. Every command that takes
// a node name judges it by this one rule.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::store {

enum class NodeNaming { None, IdPrefix, Label };

// Whether two texts are equal ignoring ASCII case (how labels compare).
bool iequals_ascii(std::string_view a, std::string_view b);

// How `text` names the node `node` with `label`; None for an empty text.
NodeNaming node_naming(std::string_view text, std::string_view node, const std::optional<std::string>& label);

// The nodes one text names, gathered from several sources: only those named
// the strongest way are kept, each once, in the order first met.
class NamedNodes {
 public:
  void add(const std::string& node, NodeNaming how);
  const std::vector<std::string>& nodes() const { return nodes_; }
  NodeNaming strength() const { return best_; }

 private:
  NodeNaming best_ = NodeNaming::None;
  std::vector<std::string> nodes_;
};

}  // namespace kyt::store
