#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::proto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The length of the base64 text of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64 text of `bytes` at `out`, which has room for
// base64_encoded_size(bytes.size()) characters; returns the end of the text.
char* base64_encode_to(std::span<const std::uint8_t> bytes, char* out);

// Strict canonical decoding: padding required, no white space, unused bits of
// the last character must be zero. nullopt on any deviation.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Why `text` does not decode with base64_decode, for error replies: a bad
// length, a stray padding character or symbol, or a last symbol with bits
// set beyond the data. nullopt when it decodes.
std::optional<std::string> base64_error_text(std::string_view text);

// The codec's loops: the vector one where the processor has it (chosen at
// run time), else the plain one. Both give the same results; tests hold
// one to the other.
enum class Base64Path { Plain, Avx2 };
// Whether this processor runs `path`.
bool base64_path_available(Base64Path path);
// base64_encode_to and base64_decode through `path` (one this processor
// runs).
char* base64_encode_to(std::span<const std::uint8_t> bytes, char* out, Base64Path path);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Path path);

}  // namespace kyt::proto
