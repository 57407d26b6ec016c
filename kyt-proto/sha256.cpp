/*
 * Computes SHA-256 with Nettle and HMAC-SHA-256 with libsodium, over memory or over a file read in
 * blocks. Text overloads view their characters as bytes and join the byte overloads. The one-shot
 * and file hashes both run through the Sha256 class: construct, update any number of times, then
 * finish.
 */
#include "kyt-proto/sha256.h"

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/utils.h>

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kyt-codec/hex.h"
#include "kyt-platform/record_file.h"

namespace kyt::proto {

namespace {

// The span borrows the text's memory, so it must not outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Sha256Digest sha256(std::string_view bytes) { return sha256(bytes_of(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes_of(bytes)); }

Sha256::Sha256() { sha256_init(&state_); }

void Sha256::update(std::span<const std::uint8_t> bytes) { sha256_update(&state_, bytes.size(), bytes.data()); }

void Sha256::update(std::string_view bytes) { update(bytes_of(bytes)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  sha256_digest(&state_, out.size(), out.data());
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  // A plain memset on a dying local may be optimized away; sodium_memzero is not.
  sodium_memzero(&state, sizeof state);  // it holds the padded key
  return out;
}

std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::string_view message) {
  return hex_encode(hmac_sha256(key, bytes_of(message)));
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  // Opened as a record is, so a FIFO or device at the path is never waited on.
  auto fd = platform::open_record(path, platform::RecordLinks::Follow);
  if (!fd) return std::nullopt;
  Sha256 state;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd->get(), buf.data(), buf.size());
    // A signal interrupted the read before it moved any data, so retrying skips no bytes.
    if (got < 0 && errno == EINTR) continue;
    // A failure partway drops the partial hash, so a digest always covers everything up to end of
    // file.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // Reads may be short; only the first `got` bytes are new, the rest of the buffer is left over.
    state.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
  }
  return hex_encode(state.finish());
}

}  // namespace kyt::proto
