#pragma once
// Helpers shared by the record and union decoders (json_record.cpp,
// json_union.cpp); not part of the record kit's interface.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kyt-json/json_decoder.h"
#include "kyt-json/json_value.h"

namespace kyt::json::detail {

// Offset of a container's closing bracket (where reading stood before it).
inline std::size_t before_end(const Value& container) { return container.end() > 0 ? container.end() - 1 : 0; }

// True with `index` set when `found` is one of `texts`.
bool find_variant(std::span<const std::string_view> texts, std::string_view found, std::size_t& index);
// "unknown variant `found`, expected …"
std::string unknown_variant_message(std::span<const std::string_view> texts, std::string_view found);
// Text mode: an enumeration met a value that is neither a string nor an
// object ("expected value", or the syntax error of a broken value).
bool text_enum_other_kind(const Value& v, Decoder& d);
// Text mode: the "}" that must follow the single member of an enumeration
// object whose content was `content`.
bool text_enum_close(const Value& content, Decoder& d);
// The content of a unit variant: null (or, buffered, an empty object).
bool unit_content(const Value& content, Decoder& d);
// An enumeration given as an object (`v`): its single member, whose key is
// one of `texts` (`index` set to it). nullptr once `d` has failed: an empty
// object, more than one member, or a key that names no variant.
const Member* enum_object_member(std::span<const std::string_view> texts, const Value& v, Decoder& d,
                                 std::size_t& index);

}  // namespace kyt::json::detail
