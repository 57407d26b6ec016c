/*
 * Decodes one transcript line by handing it to json::from_str, which works from the record's
 * json_schema in the header.
 */
#include "kyt-proto/transcript_record.h"

namespace kyt::proto {

std::expected<DigestRecord, json::Error> DigestRecord::deserialize(std::string_view line) {
  return json::from_str<DigestRecord>(line);
}

std::expected<ContextRecord, json::Error> ContextRecord::deserialize(std::string_view line) {
  return json::from_str<ContextRecord>(line);
}

}  // namespace kyt::proto
