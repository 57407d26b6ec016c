#pragma once
// SHA-256 (Nettle, which uses the processor's SHA instructions where there
// are any: artifacts of many megabytes are hashed) and HMAC-SHA-256
// (libsodium): the one implementation of each in the program, with their
// hexadecimal forms.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

namespace kyt::proto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of `bytes`.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given in pieces (a file read in blocks).
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given; the object is spent afterwards.
  Sha256Digest finish();

 private:
  sha256_ctx state_;
};

// The SHA-256 of the file at `path` as 64 lower-case hexadecimal digits,
// read in pieces (an executable of many megabytes); nullopt when it cannot
// be opened or read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// The HMAC-SHA-256 (RFC 2104) of `message` under `key` (any length).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
// The same MAC as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message);

}  // namespace kyt::proto
