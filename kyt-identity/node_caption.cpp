#include "kyt-identity/node_caption.h"

#include <fmt/format.h>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/computer_name.h"

namespace kyt::store {

std::string node_caption(const std::optional<std::string>& computer, const std::optional<std::string>& node_id) {
  if (!node_id) return "this node";
  const std::string short_node = short_id(*node_id);
  return computer ? fmt::format("{} ({}\u2026)", *computer, short_node) : fmt::format("{}\u2026", short_node);
}

std::string this_node_caption() {
  const auto key = load_node_key();
  std::optional<std::string> id;
  if (key) id = proto::key_to_hex(key->verifying_key().bytes());
  return node_caption(computer_name(), id);
}

}  // namespace kyt::store
