#pragma once
// The binary form of roster rows as pairing and membership bodies carry
// them: a member count, the members, a tombstone count, the tombstones.
// Texts are u32-length fields of UTF-8; a member's address is a field
// holding compact JSON (empty when it has none). The pairing Seed frame
// leaves each row's subnet out; the membership roster list carries it.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-identity/roster_store.h"
#include "kyt-pairing/byte_cursor.h"
#include "kyt-pairing/crypto_kit.h"

namespace kyt::pairing {

// Member rows and tombstones, each list in the order received.
struct RosterRows {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterRows&) const = default;
};

// Why rows did not decode. `field` names the text that is not UTF-8
// ("roster pubkey", "roster subnet", "roster label", "roster machine_id",
// "roster last_seen", "roster admitted", "tombstone pubkey", "tombstone subnet",
// "tombstone stamp").
struct RowFailure {
  enum class Kind { Truncated, FieldTooLong, NotUtf8, AddressNotJson };
  Kind kind = Kind::Truncated;
  std::string_view field;
};

struct RowLayout {
  bool with_subnet = false;
  std::optional<std::size_t> field_limit;  // longest accepted field, when limited
  // Each member row ends with its admission stamp (a text field, empty for
  // none): only between peers that both said they read it.
  bool with_admitted = false;
};

// Appends a u32 length and the bytes.
void write_field(Bytes& out, std::span<const std::uint8_t> bytes);
inline void write_text_field(Bytes& out, std::string_view text) { write_field(out, as_bytes(text)); }

// Reads one u32-length field; Truncated or FieldTooLong.
std::expected<std::span<const std::uint8_t>, RowFailure> read_field(ByteCursor& in, std::optional<std::size_t> limit);

void write_roster_rows(Bytes& out, const std::vector<store::RosterEntry>& members,
                       const std::vector<store::Tombstone>& tombstones, const RowLayout& layout);

// Reads the counts and rows; lists grow as rows arrive (a count alone
// reserves nothing). Rows read without subnet get an empty one.
std::expected<RosterRows, RowFailure> read_roster_rows(ByteCursor& in, const RowLayout& layout);

}  // namespace kyt::pairing
