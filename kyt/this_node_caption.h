#pragma once
// The text that names this node to a person: in the endpoint listing's
// caption and the daemon's start banner.
#include <string>

namespace kyt::cli {

// "<computer name> (<first 8 of the node id>…)", "<first 8>…" without a
// computer name, or "this node" when the node key cannot be loaded. Never
// fails.
std::string this_node_caption();

}  // namespace kyt::cli
