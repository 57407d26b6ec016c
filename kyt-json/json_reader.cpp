#include "kyt-json/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <system_error>

#include "kyt-codec/utf8.h"

namespace kyt::json {

using proto::append_utf8;

namespace detail {

std::size_t skip_white_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const char c = text[i];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i;
  }
  return i;
}

Position position_after(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  Position pos;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + consumed;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++pos.line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  pos.column = static_cast<std::uint32_t>(consumed - line_start);
  return pos;
}

}  // namespace detail

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash and
// control characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStops;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Keeps the first place and the last value of every repeated key.
void merge_duplicate_keys(Object& o) {
  const std::size_t n = o.size();
  if (n < 2) return;
  if (n <= 16) {
    bool any = false;
    for (std::size_t i = 1; i < n && !any; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (o[i].key == o[j].key) {
          any = true;
          break;
        }
    if (!any) return;
  }
  std::vector<std::uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return o[a].key < o[b].key; });
  std::vector<char> drop(n, 0);
  bool any = false;
  for (std::size_t g = 0; g < n;) {
    std::size_t h = g + 1;
    while (h < n && o[idx[h]].key == o[idx[g]].key) ++h;
    if (h - g > 1) {
      any = true;
      o[idx[g]].value = std::move(o[idx[h - 1]].value);
      for (std::size_t k = g + 1; k < h; ++k) drop[idx[k]] = 1;
    }
    g = h;
  }
  if (!any) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    if (w != r) o[w] = std::move(o[r]);
    ++w;
  }
  o.resize(w);
}

class Parser {
 public:
  Parser(std::string_view text, bool merge)
      : base_(text.data()), p_(text.data()), end_(text.data() + text.size()), merge_(merge) {}

  detail::RawTree run() {
    detail::RawTree tree;
    if (static_cast<std::uint64_t>(end_ - base_) > std::numeric_limits<std::uint32_t>::max()) {
      tree.root = Value::invalid_at(0);
      tree.error = Error{"input too large", Position{}};
      return tree;
    }
    parse_value(tree.root);
    if (failed_) tree.error = Error{message_, detail::position_after({base_, size()}, error_at_)};
    return tree;
  }

 private:
  std::size_t size() const { return static_cast<std::size_t>(end_ - base_); }
  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - base_); }

  // An error found after consuming everything before `after`.
  void fail_after(const char* message, const char* after) {
    failed_ = true;
    message_ = message;
    error_at_ = static_cast<std::size_t>(after - base_);
  }
  // An error found looking at the byte `at` (or at the end of the text).
  void fail_at(const char* message, const char* at) {
    failed_ = true;
    message_ = message;
    error_at_ = std::min(static_cast<std::size_t>(at - base_) + 1, size());
  }

  void skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++p_;
    }
  }

  void parse_value(Value& out) {
    skip_ws();
    if (p_ == end_) {
      out = Value::invalid_at(offset(p_));
      fail_at("EOF while parsing a value", p_);
      return;
    }
    const char* start = p_;
    switch (*p_) {
      case '{': parse_object(out); return;
      case '[': parse_array(out); return;
      case '"': {
        std::string s;
        if (!parse_string(s)) {
          out = Value::invalid_at(offset(start));
          return;
        }
        out = Value(std::move(s));
        break;
      }
      case 't':
        if (!parse_literal("true")) {
          out = Value::invalid_at(offset(start));
          return;
        }
        out = Value(true);
        break;
      case 'f':
        if (!parse_literal("false")) {
          out = Value::invalid_at(offset(start));
          return;
        }
        out = Value(false);
        break;
      case 'n':
        if (!parse_literal("null")) {
          out = Value::invalid_at(offset(start));
          return;
        }
        out = Value();
        break;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          if (!parse_number(out)) {
            out = Value::invalid_at(offset(start));
            return;
          }
          break;
        }
        out = Value::invalid_at(offset(p_));
        fail_at("expected value", p_);
        return;
    }
    out.set_span(offset(start), offset(p_));
  }

  bool parse_literal(const char* word) {
    ++p_;
    for (const char* w = word + 1; *w; ++w) {
      if (p_ == end_) {
        fail_at("EOF while parsing a value", p_);
        return false;
      }
      if (*p_ != *w) {
        fail_after("expected ident", p_ + 1);
        return false;
      }
      ++p_;
    }
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (p_ == end_) {
      fail_after("invalid number", p_);
      return false;
    }
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) {
        fail_at("invalid number", p_);
        return false;
      }
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) {
        const unsigned digit = static_cast<unsigned>(*p_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
        ++p_;
      }
    } else {
      fail_after("invalid number", p_ + 1);
      return false;
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      is_float = true;
      if (p_ == end_) {
        fail_at("EOF while parsing a value", p_);
        return false;
      }
      if (!is_digit(*p_)) {
        fail_at("invalid number", p_);
        return false;
      }
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      is_float = true;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) {
        fail_at("EOF while parsing a value", p_);
        return false;
      }
      if (!is_digit(*p_)) {
        fail_after("invalid number", p_ + 1);
        return false;
      }
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        out = Value(magnitude);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude == 0) {
        out = Value(-0.0);
        return true;
      }
      if (magnitude <= kMinMagnitude) {
        out = Value(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
        return true;
      }
    }
    return parse_float(start, out);
  }

  bool parse_float(const char* start, Value& out) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (exponent_of_first_digit(start, p_) > 0) {
        fail_after("number out of range", p_);
        return false;
      }
      d = *start == '-' ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || ptr != p_) {
      fail_after("invalid number", p_);
      return false;
    }
    out = Value(d);
    return true;
  }

  // The power of ten of the first significant digit of a number text.
  static long long exponent_of_first_digit(const char* b, const char* e) {
    if (b < e && *b == '-') ++b;
    long long int_digits = 0;
    long long first = -1;  // index of the first non-zero digit, counting all digits
    long long index = 0;
    const char* p = b;
    for (; p < e && is_digit(*p); ++p, ++index) {
      ++int_digits;
      if (first < 0 && *p != '0') first = index;
    }
    if (p < e && *p == '.') {
      for (++p; p < e && is_digit(*p); ++p, ++index)
        if (first < 0 && *p != '0') first = index;
    }
    long long exp = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      bool neg = false;
      if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
      for (; p < e; ++p) {
        if (exp < 1000000000) exp = exp * 10 + (*p - '0');
      }
      if (neg) exp = -exp;
    }
    if (first < 0) return std::numeric_limits<long long>::min();
    return int_digits - 1 - first + exp;
  }

  // Reads a string at the opening quote into `out`; false on a syntax error.
  bool parse_string(std::string& out) {
    ++p_;
    const char* run = p_;
    unsigned char high = 0;
    while (p_ < end_ && !kStops.stop[static_cast<unsigned char>(*p_)]) high |= static_cast<unsigned char>(*p_++);
    if (p_ == end_) {
      fail_after("EOF while parsing a string", p_);
      return false;
    }
    if (*p_ == '"') {
      out.assign(run, p_);
      ++p_;
      return check_utf8(out, high);
    }
    out.assign(run, p_);
    while (true) {
      if (p_ == end_) {
        fail_after("EOF while parsing a string", p_);
        return false;
      }
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return check_utf8(out, high);
      }
      if (c == '\\') {
        ++p_;
        if (!parse_escape(out)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        fail_after("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
        return false;
      }
      run = p_;
      while (p_ < end_ && !kStops.stop[static_cast<unsigned char>(*p_)]) high |= static_cast<unsigned char>(*p_++);
      out.append(run, p_);
    }
  }

  bool check_utf8(const std::string& s, unsigned char high) {
    if ((high & 0x80) == 0 || proto::utf8_valid(s)) return true;
    fail_after("invalid unicode code point", p_);
    return false;
  }

  bool read_hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) {
        fail_after("EOF while parsing a string", p_);
        return false;
      }
      const int h = hex_value(*p_++);
      if (h < 0) {
        fail_after("invalid escape", p_);
        return false;
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    if (p_ == end_) {
      fail_after("EOF while parsing a string", p_);
      return false;
    }
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: fail_after("invalid escape", p_); return false;
    }
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail_after("lone leading surrogate in hex escape", p_);
      return false;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) {
        fail_after("EOF while parsing a string", p_);
        return false;
      }
      if (*p_ != '\\' || p_ + 1 >= end_ || p_[1] != 'u') {
        if (p_ + 1 >= end_ && *p_ == '\\') {
          fail_after("EOF while parsing a string", end_);
          return false;
        }
        fail_after("unexpected end of hex escape", p_ + 1);
        return false;
      }
      p_ += 2;
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        fail_after("lone leading surrogate in hex escape", p_);
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  bool enter(Value& out) {
    if (++depth_ > kMaxNesting) {
      out = Value::invalid_at(offset(p_));
      fail_at("recursion limit exceeded", p_);
      return false;
    }
    return true;
  }

  // Elements and members are gathered on shared stacks and moved into a
  // container of the exact size when it closes: one allocation per
  // container instead of one per growth step.
  void close_array(Value& out, const char* start, std::size_t mark, bool complete) {
    --depth_;
    Array a(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(mark)),
            std::make_move_iterator(values_.end()));
    values_.resize(mark);
    out = Value(std::move(a));
    out.set_span(offset(start), offset(p_));
    if (!complete) out.set_incomplete();
  }
  void close_object(Value& out, const char* start, std::size_t mark, bool complete) {
    --depth_;
    Object o(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(mark)),
             std::make_move_iterator(members_.end()));
    members_.resize(mark);
    if (complete && merge_) merge_duplicate_keys(o);
    out = Value(std::move(o));
    out.set_span(offset(start), offset(p_));
    if (!complete) out.set_incomplete();
  }

  void parse_array(Value& out) {
    const char* start = p_;
    if (!enter(out)) return;
    ++p_;
    const std::size_t mark = values_.size();
    skip_ws();
    if (p_ == end_) {
      fail_at("EOF while parsing a list", p_);
      return close_array(out, start, mark, false);
    }
    if (*p_ == ']') {
      ++p_;
      return close_array(out, start, mark, true);
    }
    while (true) {
      Value element;
      parse_value(element);
      values_.push_back(std::move(element));
      if (failed_) return close_array(out, start, mark, false);
      skip_ws();
      if (p_ == end_) {
        fail_at("EOF while parsing a list", p_);
        return close_array(out, start, mark, false);
      }
      if (*p_ == ']') {
        ++p_;
        return close_array(out, start, mark, true);
      }
      if (*p_ != ',') {
        fail_at("expected `,` or `]`", p_);
        return close_array(out, start, mark, false);
      }
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == ']') {
        fail_at("trailing comma", p_);
        return close_array(out, start, mark, false);
      }
    }
  }

  void parse_object(Value& out) {
    const char* start = p_;
    if (!enter(out)) return;
    ++p_;
    const std::size_t mark = members_.size();
    skip_ws();
    if (p_ == end_) {
      fail_at("EOF while parsing an object", p_);
      return close_object(out, start, mark, false);
    }
    if (*p_ == '}') {
      ++p_;
      return close_object(out, start, mark, true);
    }
    while (true) {
      if (*p_ != '"') {
        fail_at("key must be a string", p_);
        return close_object(out, start, mark, false);
      }
      std::string key;
      if (!parse_string(key)) return close_object(out, start, mark, false);
      const std::uint32_t key_end = offset(p_);
      skip_ws();
      if (p_ == end_ || *p_ != ':') {
        // Keep the key: a decoder reports a repeated field before this.
        members_.push_back(Member{std::move(key), Value::invalid_at(offset(p_)), key_end});
        fail_at(p_ == end_ ? "EOF while parsing an object" : "expected `:`", p_);
        return close_object(out, start, mark, false);
      }
      ++p_;
      Value value;
      parse_value(value);
      members_.push_back(Member{std::move(key), std::move(value), key_end});
      if (failed_) return close_object(out, start, mark, false);
      skip_ws();
      if (p_ == end_) {
        fail_at("EOF while parsing an object", p_);
        return close_object(out, start, mark, false);
      }
      if (*p_ == '}') {
        ++p_;
        return close_object(out, start, mark, true);
      }
      if (*p_ != ',') {
        fail_at("expected `,` or `}`", p_);
        return close_object(out, start, mark, false);
      }
      ++p_;
      skip_ws();
      if (p_ == end_) {
        fail_at("EOF while parsing a value", p_);
        return close_object(out, start, mark, false);
      }
      if (*p_ == '}') {
        fail_at("trailing comma", p_);
        return close_object(out, start, mark, false);
      }
    }
  }

  const char* base_;
  const char* p_;
  const char* end_;
  bool merge_;
  int depth_ = 0;
  std::vector<Value> values_;
  std::vector<Member> members_;
  bool failed_ = false;
  const char* message_ = "";
  std::size_t error_at_ = 0;
};

}  // namespace

namespace detail {

void merge_duplicates(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) merge_duplicates(e);
  } else if (v.is_object()) {
    merge_duplicate_keys(v.as_object());
    for (Member& m : v.as_object()) merge_duplicates(m.value);
  }
}

RawTree parse_tree(std::string_view text, bool merge_duplicates) { return Parser(text, merge_duplicates).run(); }

}  // namespace detail

std::expected<Value, Error> parse(std::string_view text) {
  detail::RawTree tree = detail::parse_tree(text, true);
  if (tree.error) return std::unexpected(std::move(*tree.error));
  const std::size_t rest = detail::skip_white_space(text, tree.root.end());
  if (rest < text.size())
    return std::unexpected(Error{"trailing characters", detail::position_after(text, rest + 1)});
  return std::move(tree.root);
}

}  // namespace kyt::json
