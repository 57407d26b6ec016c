#include "kyt-proto/update_set.h"

namespace kyt::proto {

std::expected<SignedUpdateSet, json::Error> SignedUpdateSet::deserialize(std::string_view body) {
  return json::from_str<SignedUpdateSet>(body);
}

std::expected<SignedRelease, json::Error> SignedRelease::deserialize(std::string_view body) {
  return json::from_str<SignedRelease>(body);
}

}  // namespace kyt::proto
