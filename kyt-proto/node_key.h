#pragma once
// Ed25519 node keys: making them, rebuilding them from their stored secret,
// reading public keys from bytes and text, and the hexadecimal text form of
// node ids.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kyt::proto {

using KeyBytes = std::array<std::uint8_t, 32>;

// Why a public key could not be read.
struct KeyTextError {
  enum class Kind { BadHex, BadLength, BadPublicKey };
  Kind kind = Kind::BadHex;
  std::uint64_t expected = 0;  // BadLength: always 32
  std::uint64_t got = 0;       // BadLength: bytes the digits decoded to

  static KeyTextError bad_hex();
  static KeyTextError bad_length(std::uint64_t got);
  static KeyTextError bad_public_key();

  // "invalid hex", "bad length: expected 32 bytes, got 31" or
  // "invalid ed25519 public key".
  std::string message() const;
  // "BadHex", "BadLength { expected: 32, got: 31 }" or "BadPublicKey".
  std::string debug() const;

  bool operator==(const KeyTextError&) const = default;
};

// An Ed25519 public key: 32 bytes known to decompress to a curve point.
class VerifyingKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  bool operator==(const VerifyingKey&) const = default;

 private:
  friend std::expected<VerifyingKey, KeyTextError> verifying_key_from_bytes(
      std::span<const std::uint8_t, 32> bytes);
  VerifyingKey() = default;
  KeyBytes bytes_{};
};

// An Ed25519 signing key: the 32-byte secret and its public key. The secret
// is wiped when the key is destroyed or moved from.
class SigningKey {
 public:
  SigningKey(const SigningKey& other);
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(const SigningKey& other);
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  const KeyBytes& secret_bytes() const { return secret_; }
  const VerifyingKey& verifying_key() const { return public_; }

 private:
  friend SigningKey signing_key_from_secret(std::span<const std::uint8_t, 32> secret);
  SigningKey(const KeyBytes& secret, const VerifyingKey& public_key);
  KeyBytes secret_;
  VerifyingKey public_;
};

// A new key whose secret comes from the operating system's random source.
// Without a working random source the process aborts with
// "Error: OS Error: <errno>".
SigningKey generate_signing_key();

// The key with this secret and its derived public key; every 32-byte value
// is a valid secret.
SigningKey signing_key_from_secret(std::span<const std::uint8_t, 32> secret);

// The public key encoded by `bytes`, or BadPublicKey when they decompress to
// no curve point. Small-order points and non-canonical encodings are kept.
std::expected<VerifyingKey, KeyTextError> verifying_key_from_bytes(
    std::span<const std::uint8_t, 32> bytes);

// Reads hexadecimal digits (either case): BadHex for an odd length or a
// non-digit, then BadLength when they are not 32 bytes, then BadPublicKey.
std::expected<VerifyingKey, KeyTextError> verifying_key_from_hex(std::string_view text);

// The 64 lower-case hexadecimal digits of `bytes`, high digit first.
std::string key_to_hex(std::span<const std::uint8_t, 32> bytes);

// Whether `text` has the form key_to_hex writes: 64 lower-case hexadecimal
// digits (the key itself is not checked).
bool is_node_id_hex(std::string_view text);

// Why a node id text could not be read by `node_id_from_text`.
enum class NodeIdTextError { BadHex, BadLength, BadBase32, BadPublicKey };

// "failed to decode hex string", "invalid length",
// "failed to decode base32 string" or "data is not a valid public key".
std::string_view message(NodeIdTextError error);

// Reads a node id as carried in node addresses: 64 lower-case hexadecimal
// digits, or 52 unpadded base32 characters (either case); any other length
// is BadLength. The 32 bytes must be a curve point.
std::expected<VerifyingKey, NodeIdTextError> node_id_from_text(std::string_view text);

}  // namespace kyt::proto
