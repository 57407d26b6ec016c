#pragma once
// The lines the terminal attach client writes on its stream. Kept apart from
// the broker client's headers, whose session records name their own intent
// type: here the intent travels as its index (0 viewer, 1 control, 2 take).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kyt::remote {

std::string attach_request_line(std::uint64_t session_id, std::uint64_t from_seq, int intent_index,
                                std::optional<std::string> endpoint_id);
std::string attach_input_line(std::span<const std::uint8_t> bytes, std::uint64_t op_id);
std::string attach_resize_line(std::uint16_t rows, std::uint16_t cols);

}  // namespace kyt::remote
