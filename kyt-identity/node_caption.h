#pragma once
// How this node names itself to a person: in the daemon banner, the subnet
// views and the endpoint listing.
#include <optional>
#include <string>
#include <string_view>

namespace kyt::store {

// "<name> (<first 8 of id>…)" from the computer name and this node's id,
// "<first 8 of id>…" without a computer name, "this node" when the node key
// cannot be loaded (nothing reported).
std::string node_caption(const std::optional<std::string>& computer, const std::optional<std::string>& node_id);

// node_caption of computer_name() and this node's id; the node key is
// loaded as load_node_key does (minted when missing).
std::string this_node_caption();

// A node id (64 hexadecimal digits) as a person reads it: "<label> (<first 8
// of id>…)", the label being this node's computer name for this node, else
// the label its roster member row or a registry snapshot row gives it. An
// id without a known label, or any other text, is shown as given. Control
// characters are removed either way.
std::string node_for_people(std::string_view node);

}  // namespace kyt::store
