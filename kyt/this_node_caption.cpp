/*
 * Derives a short id from the public half of the node key and joins it with the computer name.
 */
#include "kyt/this_node_caption.h"

#include <fmt/format.h>

#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/computer_name.h"

namespace kyt::cli {

std::string this_node_caption() {
  const auto key = store::load_node_key();
  // Without a key the computer name is never looked up, so even a named machine gets this text.
  if (!key) return "this node";
  const std::string short_node = store::short_id(proto::key_to_hex(key->verifying_key().bytes()));
  const auto name = store::computer_name();
  return name ? fmt::format("{} ({}\u2026)", *name, short_node) : fmt::format("{}\u2026", short_node);
}

}  // namespace kyt::cli
