/*
 * Decodes one attach line using the JSON schemas in attach_record.h.
 */
#include "kyt-proto/attach_record.h"

namespace kyt::proto {

std::expected<AttachRecord, json::Error> AttachRecord::deserialize(std::string_view line) {
  return json::from_str<AttachRecord>(line);
}

}  // namespace kyt::proto
