/*
 * Decodes the two signed envelopes, leaving metadata_json as unparsed text, and checks asset
 * names.
 */
#include "kyt-proto/update_set.h"

namespace kyt::proto {

std::expected<SignedUpdateSet, json::Error> SignedUpdateSet::deserialize(std::string_view body) {
  return json::from_str<SignedUpdateSet>(body);
}

// ".." is refused anywhere, so "a..b" fails while "a.b" passes.
bool is_plain_asset_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::expected<SignedRelease, json::Error> SignedRelease::deserialize(std::string_view body) {
  return json::from_str<SignedRelease>(body);
}

}  // namespace kyt::proto
