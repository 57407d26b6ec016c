/*
 * Builds the attach client's outgoing records, wrapping each in an AttachRecord and encoding it as
 * one line of NDJSON. Input bytes are base64-encoded first, since a JSON string cannot carry
 * arbitrary bytes.
 */
#include "kyt-remote/attach_lines.h"

#include "kyt-proto/attach_record.h"
#include "kyt-proto/base64.h"

namespace kyt::remote {

std::string attach_request_line(std::uint64_t session_id, std::uint64_t from_seq, int intent_index,
                                std::optional<std::string> endpoint_id) {
  // An index other than 0 or 2 means Control, so 1 does, and so would 7 or -1.
  const proto::AttachIntent intent = intent_index == 0   ? proto::AttachIntent::Viewer
                                     : intent_index == 2 ? proto::AttachIntent::Take
                                                         : proto::AttachIntent::Control;
  return json::ndjson_encode(proto::AttachRecord{proto::AttachRequest{session_id, from_seq, intent, std::move(endpoint_id)}});
}

std::string attach_input_line(std::span<const std::uint8_t> bytes, std::uint64_t op_id) {
  return json::ndjson_encode(proto::AttachRecord{proto::AttachInput{proto::base64_encode(bytes), op_id}});
}

std::string attach_resize_line(std::uint16_t rows, std::uint16_t cols) {
  return json::ndjson_encode(proto::AttachRecord{proto::AttachResize{rows, cols}});
}

}  // namespace kyt::remote
