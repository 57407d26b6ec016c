// Reading the `digest` and `history` tables.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Describes the digest table to the generic reader. The order of keys fixes the field numbers used
// by required, by read and by the array form.
template <>
struct Fields<DigestSection> {
  // This name appears in error messages, as in "expected struct Digest", and differs from the C++
  // type's name.
  static constexpr std::string_view name = "Digest";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"strategy", "extractor", "source", "window_turns", "arg_truncation", "sprint_collapse"});
  // Only extractor is required; the entries not listed are false, and an absent strategy stays
  // locate_normalize.
  static constexpr std::array<bool, 6> required{false, true};

  template <class N>
  static Status read(DigestSection& d, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(d.strategy, read_choice<DigestStrategy>(n));
      case 1: return store(d.extractor, read_text(n));
      case 2: return store(d.source, read_text(n));
      // "usize" is the type name shown in messages: -1 gives "invalid value: integer `-1`,
      // expected usize".
      case 3: return store(d.window_turns, read_unsigned<std::uint64_t>(n, "usize"));
      case 4: return store(d.arg_truncation, read_unsigned<std::uint64_t>(n, "usize"));
      // Field 5 fills an optional, so a written false stays distinct from an absent key.
      default: return store(d.sprint_collapse, read_bool(n));
    }
  }
};

template <>
struct Fields<History> {
  static constexpr std::string_view name = "History";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"strategy", "fetcher", "locate_template", "normalize_command"});
  // Only strategy is required, and the struct's default of fetcher does not replace a missing key.
  // The other three entries are false.
  static constexpr std::array<bool, 4> required{true};

  template <class N>
  static Status read(History& h, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(h.strategy, read_choice<HistoryStrategy>(n));
      case 1: return store(h.fetcher, read_text(n));
      case 2: return store(h.locate_template, read_text(n));
      default: return store(h.normalize_command, read_text(n));
    }
  }
};

KYT_INSTANTIATE_READ_RECORD(DigestSection);
KYT_INSTANTIATE_READ_RECORD(History);

}  // namespace toml_read

std::optional<std::size_t> DigestSection::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<DigestSection>::keys, key);
}

std::optional<std::size_t> History::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<History>::keys, key);
}

}  // namespace kyt::runtime
