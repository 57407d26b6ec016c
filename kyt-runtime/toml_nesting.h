#pragma once
// A guard run before the TOML parser: text whose tables and arrays nest
// deeper than the readers can safely walk is refused up front, since the
// parser builds (and frees) such a tree recursively; so is a table header
// whose key starts with a character that is neither a bare-key character nor
// a quote, which the parser takes as a precondition rather than checking.
#include <cstddef>
#include <optional>
#include <string_view>

namespace kyt::runtime {

// The deepest nesting that parse_toml_document accepts, counting every key
// component, inline table and array on the way to a value.
inline constexpr std::size_t kMaxTomlNesting = 256;

// The byte offset of the first key component or bracket that goes deeper
// than `limit`, or nothing. Text the guard cannot follow is passed on as
// fine: the parser reports it.
std::optional<std::size_t> find_too_deep(std::string_view text, std::size_t limit = kMaxTomlNesting);

// What the guard refuses before the parser sees the text.
struct TomlHazard {
  enum class Kind {
    TooDeep,    // nested deeper than the limit (see find_too_deep)
    BadHeader,  // a table header whose key starts with neither a bare-key
                // character nor a quote: the parser requires one there
  };
  Kind kind = Kind::TooDeep;
  std::size_t offset = 0;  // byte offset of the offending character
};

// The first hazard of `text`, or nothing.
std::optional<TomlHazard> find_toml_hazard(std::string_view text, std::size_t limit = kMaxTomlNesting);

}  // namespace kyt::runtime
