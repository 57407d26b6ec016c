/*
 * Walks TOML text once, without recursion, and reports the first place where nesting passes a
 * limit or a table header starts badly. The scan alternates between key and value position: '='
 * leads from a key to its value, and a line end outside brackets or a comma in an inline table
 * leads back. Open arrays and inline tables sit on an explicit stack with their depths, so a new
 * depth is the enclosing one plus what the current key or bracket adds. Strings are skipped whole
 * so that brackets inside them do not count.
 */
#include "kyt-runtime/toml_nesting.h"

#include <cctype>
#include <vector>

namespace kyt::runtime {
namespace {

bool bare_key_char(char c) {
  // The cast is needed because isalnum is undefined for negative values, which bytes above 0x7F
  // give where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

class DepthScan {
 public:
  DepthScan(std::string_view s, std::size_t limit) : s_(s), limit_(limit) {}

  std::optional<TomlHazard> run() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark
    while (i_ < s_.size() && !stop_) {
      if (key_position_) {
        key_step();
      } else {
        value_step();
      }
    }
    return hazard_;
  }

 private:
  char at(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void fail_at(std::size_t offset, TomlHazard::Kind kind = TomlHazard::Kind::TooDeep) {
    hazard_ = TomlHazard{kind, offset};
    stop_ = true;
  }

  // At the key of a table header (past "[" or "[["): after blanks, the key
  // must start with a bare-key character or a quote; "]" and the end of the
  // text are errors the parser reports itself.
  bool header_key_starts_well() const {
    std::size_t k = i_;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    if (k == s_.size()) return true;
    const char c = s_[k];
    return bare_key_char(c) || c == '"' || c == '\'' || c == ']';
  }

  // Depth of the table that the current key starts from.
  std::size_t base() const { return stack_.empty() ? header_depth_ : stack_.back().depth; }

  void skip_to_line_end() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // Past a one-line quoted key or string starting at i_.
  void skip_quoted() {
    const char q = s_[i_++];
    while (i_ < s_.size() && s_[i_] != q && s_[i_] != '\n') {
      // Stepping over the escaped character keeps \" from closing the string; single-quoted
      // strings have no escapes.
      if (q == '"' && s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ < s_.size() && s_[i_] == q) ++i_;
  }

  void skip_string() {
    const char q = s_[i_];
    // An empty string has two quotes but no third, so it also goes this way and closes at its
    // second quote.
    if (at(1) != q || at(2) != q) return skip_quoted();
    i_ += 3;
    while (i_ < s_.size()) {
      if (q == '"' && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == q && at(1) == q && at(2) == q) {
        // A multi-line string may end in quotes of its own, as in """a""""", so the whole run is
        // consumed; a leftover quote would open a new string.
        i_ += 3;
        while (i_ < s_.size() && s_[i_] == q) ++i_;
        return;
      }
      ++i_;
    }
  }

  void key_step() {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && stack_.empty())) {
      if (c == '\n') header_line_ = false;
      ++i_;
      return;
    }
    if (c == '#' && stack_.empty()) return skip_to_line_end();
    if (c == '[' && stack_.empty() && components_ == 0 && !header_line_) {
      i_ += at(1) == '[' ? 2 : 1;
      if (!header_key_starts_well()) {
        // This walk needs no end check: the header check failed on a non-blank character, so there
        // is one to stop at.
        std::size_t k = i_;
        while (s_[k] == ' ' || s_[k] == '\t') ++k;
        return fail_at(k, TomlHazard::Kind::BadHeader);
      }
      header_line_ = true;
      in_header_ = true;
      header_depth_ = 0;
      return;
    }
    if (c == '"' || c == '\'' || bare_key_char(c)) {
      ++components_;
      // A header counts from the root, other keys from the table they stand in: after [a.b], the
      // key c.d reaches 2 + 2 = 4.
      if ((in_header_ ? components_ : base() + components_) > limit_) return fail_at(i_);
      if (bare_key_char(c)) {
        while (i_ < s_.size() && bare_key_char(s_[i_])) ++i_;
      } else {
        skip_quoted();
      }
      return;
    }
    if (c == '.') {
      ++i_;
      return;
    }
    if (c == ']' && in_header_) {
      header_depth_ = components_;
      components_ = 0;
      in_header_ = false;
      while (i_ < s_.size() && s_[i_] == ']') ++i_;
      return;
    }
    if (c == '=') {
      value_depth_ = base() + components_;
      components_ = 0;
      key_position_ = false;
      ++i_;
      return;
    }
    if (c == '}' && !stack_.empty() && stack_.back().inline_table) {
      // Reached when a table closes where a key could stand, as in {}; the text after it is again
      // in value position.
      stack_.pop_back();
      key_position_ = false;
      ++i_;
      return;
    }
    stop_ = true;  // not TOML the guard follows; the parser will say why
  }

  void value_step() {
    const char c = s_[i_];
    switch (c) {
      case '"':
      case '\'':
        return skip_string();
      case '#':
        return skip_to_line_end();
      case '[':
      case '{': {
        // A value written after `=` sits at value_depth_; an array element
        // one below its array.
        const bool after_key = stack_.empty() || stack_.back().inline_table;
        // For a.b = [[1]] at the top of the text, value_depth_ is 2 and the brackets get depths 3
        // and 4. Array elements must use the stack, because keys of an inline table among them
        // overwrite value_depth_.
        const std::size_t depth = (after_key ? value_depth_ : stack_.back().depth) + 1;
        if (depth > limit_) return fail_at(i_);
        stack_.push_back({depth, c == '{'});
        ++i_;
        if (c == '{') key_position_ = true;
        return;
      }
      case ']':
      case '}':
        if (!stack_.empty()) stack_.pop_back();
        ++i_;
        return;
      case ',':
        if (!stack_.empty() && stack_.back().inline_table) key_position_ = true;
        ++i_;
        return;
      case '\n':
        // Inside an open array a line end does not finish the value, so the scan stays in value
        // position.
        if (stack_.empty()) {
          key_position_ = true;
          header_line_ = false;
        }
        ++i_;
        return;
      default:
        ++i_;
    }
  }

  struct Level {
    std::size_t depth;
    bool inline_table;
  };

  std::string_view s_;
  std::size_t limit_;
  std::size_t i_ = 0;
  bool stop_ = false;
  bool key_position_ = true;
  bool in_header_ = false;
  bool header_line_ = false;  // a header was read on this line
  std::size_t components_ = 0;
  std::size_t header_depth_ = 0;
  std::size_t value_depth_ = 0;
  std::vector<Level> stack_;
  std::optional<TomlHazard> hazard_;
};

}  // namespace

std::optional<std::size_t> find_too_deep(std::string_view text, std::size_t limit) {
  auto hazard = DepthScan(text, limit).run();
  // A bad header also ends the scan, so the result is then empty even if deeper nesting follows
  // it.
  if (!hazard || hazard->kind != TomlHazard::Kind::TooDeep) return std::nullopt;
  return hazard->offset;
}

std::optional<TomlHazard> find_toml_hazard(std::string_view text, std::size_t limit) {
  return DepthScan(text, limit).run();
}

}  // namespace kyt::runtime
