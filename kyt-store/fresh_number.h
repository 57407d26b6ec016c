#pragma once
// Random numbers for ids that must not come back: an id made from a counter
// kept in a file comes back when the file does (a data home restored from a
// backup, a damaged file read as 0), and then meets the old id still stored
// here or on the peers.
#include <cstdint>

namespace kyt::store {

// A fresh random number from the system's source, never 0. Aborts when
// there is no random source: no number would then be safe to hand out.
std::uint64_t fresh_id_number();

}  // namespace kyt::store
