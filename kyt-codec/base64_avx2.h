#pragma once
// The AVX2 loops of the base64 codec. Each takes whole blocks from the
// front of its input and leaves the rest (and any block it will not take)
// to the plain loops, which also decide what is invalid.
#include <cstddef>
#include <cstdint>

namespace kyt::proto::base64_avx2 {

// Whether this processor runs these loops.
bool available();

// Encodes 24-byte blocks of the `n` bytes at `in` into 32 characters each at
// `out`, as long as 28 bytes remain readable; returns the bytes taken.
std::size_t encode_blocks(const std::uint8_t* in, std::size_t n, char* out);

// Decodes 32-character blocks of the `n` characters at `in` into 24 bytes
// each at `out`, while `out_room` leaves room for a 32-byte store; stops
// before a block holding any character outside the alphabet (padding
// included). Returns the characters taken.
std::size_t decode_blocks(const char* in, std::size_t n, std::uint8_t* out, std::size_t out_room);

}  // namespace kyt::proto::base64_avx2
