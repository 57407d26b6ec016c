/*
 * Turns roster members and tombstones into a flat run of bytes and back. Texts travel as
 * length-prefixed fields, and each of the two lists starts with its count. The row layout given by
 * the caller decides which optional columns exist and how long a field may be when read. Writer
 * and reader must go through the columns in the same order, because nothing in the bytes names
 * them. Reading checks lengths, UTF-8 and the address JSON, and reports the first failure as a
 * value.
 */
#include "kyt-pairing/roster_rows.h"

#include <string>

#include "kyt-codec/utf8.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"

namespace kyt::pairing {
namespace {

using Kind = RowFailure::Kind;

// Copies the text out, because read_field returns only a span. Bad encoding is reported with the
// field's name, while truncation and excess length come up from read_field without one.
std::expected<std::string, RowFailure> read_text(ByteCursor& in, const RowLayout& layout, std::string_view field) {
  auto bytes = read_field(in, layout.field_limit);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text = as_text(*bytes);
  if (!proto::utf8_valid(text)) return std::unexpected(RowFailure{Kind::NotUtf8, field});
  return std::string(text);
}

// Exactly one JSON value, optionally followed by JSON white space.
std::expected<std::optional<json::Value>, RowFailure> read_address(ByteCursor& in, const RowLayout& layout) {
  auto bytes = read_field(in, layout.field_limit);
  if (!bytes) return std::unexpected(bytes.error());
  // The writer puts an empty field where a member has no address, so this means absence and not
  // bad JSON. Returning here also ensures that front() below has a character to read.
  if (bytes->empty()) return std::optional<json::Value>{};
  const std::string_view text = as_text(*bytes);
  const char first = text.front();
  // Checked before parsing, so that " {}" is refused here while "{} " goes on to the parser.
  if (first == ' ' || first == '\t' || first == '\n' || first == '\r')
    return std::unexpected(RowFailure{Kind::AddressNotJson, "roster address"});
  auto value = json::parse(text);
  if (!value) return std::unexpected(RowFailure{Kind::AddressNotJson, "roster address"});
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace

// "desk" becomes the length 4 and its four bytes, eight in all; an empty field is the length 0
// alone.
void write_field(Bytes& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_bytes(out, bytes);
}

// The span owns nothing, so copy from it what must outlive the input. Without a limit only the
// remaining input bounds the length.
std::expected<std::span<const std::uint8_t>, RowFailure> read_field(ByteCursor& in, std::optional<std::size_t> limit) {
  const auto len = in.u32();
  if (!len) return std::unexpected(RowFailure{Kind::Truncated, {}});
  // Tested before the bytes are taken, so an overlong field is reported as such even when the
  // input is also too short. A length equal to the limit passes.
  if (limit && *len > *limit) return std::unexpected(RowFailure{Kind::FieldTooLong, {}});
  const auto bytes = in.take(*len);
  if (!bytes) return std::unexpected(RowFailure{Kind::Truncated, {}});
  return *bytes;
}

// The layout's flags are not written, so the reader must be given the same with_subnet and
// with_admitted; otherwise it takes one column for another.
void write_roster_rows(Bytes& out, const std::vector<store::RosterEntry>& members,
                       const std::vector<store::Tombstone>& tombstones, const RowLayout& layout) {
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const store::RosterEntry& m : members) {
    write_text_field(out, m.pubkey_hex);
    if (layout.with_subnet) write_text_field(out, m.subnet);
    write_text_field(out, m.label);
    write_text_field(out, m.machine_id);
    write_text_field(out, m.address ? json::to_string(*m.address) : std::string());
    write_text_field(out, m.last_seen);
    put_u64(out, m.lease_epoch);
    // None and an empty text are written alike, and the reader turns both into none.
    if (layout.with_admitted) write_text_field(out, m.admitted.value_or(""));
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const store::Tombstone& t : tombstones) {
    write_text_field(out, t.pubkey_hex);
    if (layout.with_subnet) write_text_field(out, t.subnet);
    write_text_field(out, t.stamp);
  }
}

// The rows read so far are dropped on failure. On success the cursor stands just behind the last
// tombstone; bytes after that are not looked at, so the caller has to deal with them.
std::expected<RosterRows, RowFailure> read_roster_rows(ByteCursor& in, const RowLayout& layout) {
  RosterRows rows;
  const auto members = in.u32();
  if (!members) return std::unexpected(RowFailure{Kind::Truncated, {}});
  // The count comes from the input, so no memory is reserved for it. Rows are added as they are
  // read, and a count larger than the data ends in Truncated.
  for (std::uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry m;
    auto pubkey = read_text(in, layout, "roster pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    m.pubkey_hex = std::move(*pubkey);
    if (layout.with_subnet) {
      auto subnet = read_text(in, layout, "roster subnet");
      if (!subnet) return std::unexpected(subnet.error());
      m.subnet = std::move(*subnet);
    }
    auto label = read_text(in, layout, "roster label");
    if (!label) return std::unexpected(label.error());
    m.label = std::move(*label);
    auto machine = read_text(in, layout, "roster machine_id");
    if (!machine) return std::unexpected(machine.error());
    m.machine_id = std::move(*machine);
    auto address = read_address(in, layout);
    if (!address) return std::unexpected(address.error());
    m.address = std::move(*address);
    auto seen = read_text(in, layout, "roster last_seen");
    if (!seen) return std::unexpected(seen.error());
    m.last_seen = std::move(*seen);
    // The lease epoch has a fixed width and no length prefix, so the layout's field limit does not
    // apply to it.
    const auto lease = in.u64();
    if (!lease) return std::unexpected(RowFailure{Kind::Truncated, {}});
    m.lease_epoch = *lease;
    if (layout.with_admitted) {
      auto admitted = read_text(in, layout, "roster admitted");
      if (!admitted) return std::unexpected(admitted.error());
      if (!admitted->empty()) m.admitted = std::move(*admitted);
    }
    rows.members.push_back(std::move(m));
  }
  const auto tombstones = in.u32();
  if (!tombstones) return std::unexpected(RowFailure{Kind::Truncated, {}});
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    store::Tombstone t;
    auto pubkey = read_text(in, layout, "tombstone pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    t.pubkey_hex = std::move(*pubkey);
    if (layout.with_subnet) {
      auto subnet = read_text(in, layout, "tombstone subnet");
      if (!subnet) return std::unexpected(subnet.error());
      t.subnet = std::move(*subnet);
    }
    auto stamp = read_text(in, layout, "tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    t.stamp = std::move(*stamp);
    rows.tombstones.push_back(std::move(t));
  }
  return rows;
}

}  // namespace kyt::pairing
