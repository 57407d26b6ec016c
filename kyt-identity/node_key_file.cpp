/*
 * Reads, checks and mints this node's signing key. Reading and loading both go through
 * decode_key_text, so they agree on what counts as a key, but they report failure differently:
 * read_node_key_from folds every failure into nullopt, while load_or_create_node_key and
 * node_key_problem keep missing, corrupt and unreadable apart. Only load_or_create_node_key
 * writes, and only after it has found the file missing twice, the second time under the lock. The
 * texts that carry the secret digits are wiped once they have been decoded or written.
 */
#include "kyt-identity/node_key_file.h"

#include <sodium.h>

#include <array>
#include <span>

#include "kyt-codec/hex.h"
#include "kyt-codec/utf8.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

// Wipes a text that held secret digits.
void wipe(std::string& s) {
  // sodium_memzero is used because a compiler may drop a plain memset on a buffer that is not read
  // again.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The key whose secret is the 64 hex digits of `text` (white space around
// them ignored); nullopt for anything else.
std::optional<proto::SigningKey> decode_key_text(std::string_view text) {
  if (!proto::utf8_valid(text)) return std::nullopt;
  std::string_view digits = proto::trim_white_space(text);
  // Counted after trimming, so 64 digits and a line break pass while 63 or 65 digits fail. It also
  // keeps the index 2 * i + 1 in range, since its highest value is 63.
  if (digits.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(digits[2 * i]);
    int lo = nibble(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // By now some bytes may already be decoded, so the early exit wipes them just as the normal
      // one does.
      sodium_memzero(secret.data(), secret.size());
      return std::nullopt;
    }
    // The first digit of a pair is the high half: "9d" gives 9 * 16 + 13 = 157.
    secret[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  proto::SigningKey key = proto::signing_key_from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return key;
}

}  // namespace

NodeKeyError NodeKeyError::corrupt() { return {Kind::Corrupt, {}}; }
NodeKeyError NodeKeyError::io(std::string text) { return {Kind::Io, std::move(text)}; }

std::string NodeKeyError::message() const {
  if (kind == Kind::Corrupt) {
    return "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node "
           "identity \u2014 old trust/registry rows will not recognize this node)";
  }
  return "node.key io: " + detail;
}

std::optional<proto::SigningKey> read_node_key() { return read_node_key_from(node_key_path()); }

std::optional<proto::SigningKey> read_node_key_from(const fs::path& path) {
  auto text = read_text_file(path, kSmallRecordBytes);
  if (!text) return std::nullopt;
  auto key = decode_key_text(*text);
  wipe(*text);
  return key;
}

std::expected<proto::SigningKey, NodeKeyError> load_node_key() { return load_or_create_node_key(node_key_path()); }

std::expected<proto::SigningKey, NodeKeyError> load_or_create_node_key(const fs::path& path) {
  auto decode = [](std::string& text) -> std::expected<proto::SigningKey, NodeKeyError> {
    auto key = decode_key_text(text);
    wipe(text);
    if (!key) return std::unexpected(NodeKeyError::corrupt());
    return std::move(*key);
  };
  auto text = read_text_file(path, kSmallRecordBytes);
  // A file that is there but holds no key ends here as Corrupt. It never reaches the minting
  // below, so a damaged identity is not overwritten.
  if (text) return decode(*text);
  // Only a missing file may lead to minting. Any other read failure can hide a key that still
  // exists, and a new one would change the node's identity.
  if (!text.error().is_not_found()) return std::unexpected(NodeKeyError::io(text.error().message()));

  // Mint under the lock and look again inside it, so two processes starting
  // at once end up with one key instead of each keeping its own.
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(NodeKeyError::io(lock.error().message()));
  text = read_text_file(path, kSmallRecordBytes);
  if (text) return decode(*text);
  if (!text.error().is_not_found()) return std::unexpected(NodeKeyError::io(text.error().message()));

  proto::SigningKey key = proto::generate_signing_key();
  std::string hex = proto::key_to_hex(key.secret_bytes());
  auto written = write_file_atomic(path, hex, true);
  wipe(hex);
  // The key is handed out only once it has been written; otherwise the node would run under an
  // identity that its next start could not find.
  if (!written) return std::unexpected(NodeKeyError::io(written.error().message()));
  return key;
}

std::optional<NodeKeyError> node_key_problem() {
  auto text = read_text_file(node_key_path(), kSmallRecordBytes);
  if (!text) {
    // Absence is no problem to report, because load_or_create_node_key would mint a key in that
    // case.
    if (text.error().is_not_found()) return std::nullopt;
    return NodeKeyError::io(text.error().message());
  }
  auto key = decode_key_text(*text);
  wipe(*text);
  if (!key) return NodeKeyError::corrupt();
  return std::nullopt;
}

std::string node_key_unavailable_text(const NodeKeyError& error) {
  return "identity unavailable \u2014 broker runs net-less, no retry\n  " + error.message();
}

std::optional<std::string> local_node_id_hex() {
  auto key = read_node_key();
  if (!key) return std::nullopt;
  return proto::key_to_hex(key->verifying_key().bytes());
}

}  // namespace kyt::store
