#pragma once
// "update-set.json" of a release: the release metadata as JSON text and its
// signature in hexadecimal. Decoded as received; neither text is parsed or
// verified here.
#include <expected>
#include <string>
#include <string_view>

#include "kyt-proto/json_record.h"

namespace kyt::proto {

struct SignedUpdateSet {
  std::string metadata_json;
  std::string signature_hex;
  bool operator==(const SignedUpdateSet&) const = default;

  // The set held in `body` (one JSON value, white space around it allowed),
  // or the decode error: the reader's message and " at line L column C".
  static std::expected<SignedUpdateSet, json::Error> deserialize(std::string_view body);
};

inline auto json_schema(json::For<SignedUpdateSet>) {
  return json::record("SignedUpdateSet", json::req("metadata_json", &SignedUpdateSet::metadata_json),
                      json::req("signature_hex", &SignedUpdateSet::signature_hex));
}

}  // namespace kyt::proto
