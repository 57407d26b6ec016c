#pragma once
// Finds, in TOML text that the parser refused for a redefinition, the key
// that was defined twice and the table that holds it. The parser reports such
// faults in its own words and at the value; the readers report them as
// "duplicate key `k` in table `t`" at the key.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::runtime {

struct DuplicateKey {
  std::string key;
  std::vector<std::string> table;  // empty for the document root
  std::size_t line = 1;            // position of the key, counted from 1
  std::size_t column = 1;          // in characters
  std::size_t width = 1;           // the key's length in characters

  // "duplicate key `k` in table `a.b`" or "duplicate key `k` in document root".
  std::string message() const;
};

// Scans `text` up to the statement at (line, column), the position the parser
// reported (a table header, a key or the start of a value), and returns the
// key defined twice there; nothing when no statement starts at that position.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text, std::size_t line,
                                               std::size_t column);

}  // namespace kyt::runtime
