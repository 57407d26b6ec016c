#pragma once
// The node key file, identity/node.key: this node's Ed25519 secret key as 64
// lower-case hexadecimal digits, nothing else. The node is named everywhere
// by the public half of this key.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kyt-proto/node_key.h"

namespace kyt::store {

struct NodeKeyError {
  enum class Kind { Corrupt, Io };
  Kind kind = Kind::Io;
  std::string detail;  // Io: the text of the underlying failure

  static NodeKeyError corrupt();
  static NodeKeyError io(std::string text);

  // The corrupt-file advice, or "node.key io: {}".
  std::string message() const;
  bool operator==(const NodeKeyError&) const = default;
};

// This node's key from identity/node.key; nullopt when the file is missing,
// unreadable or not a key. Never creates the file.
std::optional<proto::SigningKey> read_node_key();
std::optional<proto::SigningKey> read_node_key_from(const std::filesystem::path& path);

// This node's id, the hex text of the node key's public half; nullopt when
// there is no readable key. Only reads: never mints a key.
std::optional<std::string> local_node_id_hex();

// Why the node key at identity/node.key cannot be used, without minting:
// Corrupt or Io as load_node_key would fail; nothing when it reads as a key
// or is absent (a start mints it then).
std::optional<NodeKeyError> node_key_problem();

// The one text that says the daemon runs without its identity, as its log
// and its status view both show it: "identity unavailable — broker runs
// net-less, no retry", a line break, two spaces and the error's text.
std::string node_key_unavailable_text(const NodeKeyError& error);

// This node's key; when identity/node.key is missing a new key is minted and
// written (mode 0600, flushed to disk). Corrupt for a file that is not a key
// (it is never replaced); Io for any other failure.
std::expected<proto::SigningKey, NodeKeyError> load_node_key();
std::expected<proto::SigningKey, NodeKeyError> load_or_create_node_key(const std::filesystem::path& path);

}  // namespace kyt::store
