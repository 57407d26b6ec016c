/*
 * Replays TOML text statement by statement, with just enough grammar to know where keys and values
 * start, until it stands at a given position, and then names the key in conflict there. Headers
 * set table_, the context for the key lines after them; arrays and inline tables recurse through
 * value and key_value with a longer path. A key is recorded in defs_ after it has been compared
 * with the target, so a conflict is judged against earlier definitions. Both a match and
 * unreadable syntax end the scan through done_, but only a match fills found_.
 */
#include "kyt-runtime/toml_duplicate_key.h"

#include <fmt/format.h>

#include <cctype>
#include <unordered_map>

#include "kyt-codec/utf8.h"

namespace kyt::runtime {
namespace {

using proto::append_utf8;

// Must be counted the same way as the target position, because the two are matched by plain
// equality.
struct Pos {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Pos&) const = default;
};

// One component of a dotted key: its decoded text, with the place and width of its source
// spelling, quotes included. The key `"a b"` has the text a b and the width 5.
struct KeyPart {
  std::string text;
  Pos pos;
  std::size_t width = 1;
};

// How a path came to be defined; only "value" (a scalar, an array or an
// inline table) refuses to be extended by a later dotted key or header.
enum class Def { table, value, array_of_tables };

// Array elements take a component of their own so that equal keys in two
// elements are different paths; it is left out when a path is shown.
constexpr char kIndexMark = '\x1e';
// Ends each component of a map key, so the quoted key "a.b" differs from the path a, b, and the
// entry for `a` is not a string prefix of the one for `ab`.
constexpr char kJoin = '\x1f';

class Scanner {
 public:
  Scanner(std::string_view text, Pos target) : s_(text), target_(target) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a BOM takes no column
  }

  std::optional<DuplicateKey> run() {
    while (!done_) {
      skip_trivia();
      if (eof()) break;
      if (peek() == '[') {
        header();
      } else {
        key_value(table_);
      }
    }
    return found_;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Yields '\0' past the end, so lookahead needs no bounds check of its own.
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void bump() {
    const auto b = static_cast<unsigned char>(s_[i_++]);
    if (b == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) add no column: é is two bytes, and the first one alone
      // counts.
      ++pos_.column;
    }
  }
  // Here n counts bytes, not characters.
  void bump(std::size_t n) {
    for (std::size_t k = 0; k < n && !eof(); ++k) bump();
  }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) bump();
  }
  void skip_trivia() {
    while (!eof()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        bump();
      } else if (c == '#') {
        while (!eof() && peek() != '\n') bump();
      } else {
        break;
      }
    }
  }

  // Ends the scan with found_ still empty, so the caller gets no duplicate.
  void give_up() { done_ = true; }


  // A one-line basic string after its opening quote, decoded.
  std::string basic_string_body() {
    std::string out;
    while (!eof() && peek() != '"' && peek() != '\n') {
      if (peek() != '\\') {
        out += peek();
        bump();
        continue;
      }
      bump();
      const char e = peek();
      bump();
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'u' ? 4 : 8;
          std::uint32_t c = 0;
          for (std::size_t k = 0; k < digits && !eof(); ++k) {
            const char h = peek();
            c = c * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            bump();
          }
          append_utf8(out, c);
          break;
        }
        default: out += e;
      }
    }
    if (peek() == '"') bump();
    return out;
  }

  std::optional<KeyPart> key_part() {
    KeyPart part;
    part.pos = pos_;
    const char c = peek();
    if (c == '"') {
      bump();
      part.text = basic_string_body();
    } else if (c == '\'') {
      bump();
      while (!eof() && peek() != '\'' && peek() != '\n') {
        part.text += peek();
        bump();
      }
      if (peek() == '\'') bump();
    } else {
      // The cast matters because isalnum is undefined for negative char values, which non-ASCII
      // bytes can be.
      while (!eof() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' ||
                        peek() == '-')) {
        part.text += peek();
        bump();
      }
      // A bare key needs at least one character, while a quoted key may be empty.
      if (part.text.empty()) return std::nullopt;
    }
    // Columns on different lines cannot be subtracted, so such a key gets width 1.
    part.width = pos_.line == part.pos.line ? pos_.column - part.pos.column : 1;
    return part;
  }

  // Returns at least one component, or an empty list with done_ set. Callers must test done_
  // before using the list: conflicting_part computes key.size() - 1, which would wrap on an empty
  // one.
  std::vector<KeyPart> dotted_key() {
    std::vector<KeyPart> parts;
    while (true) {
      skip_ws();
      auto part = key_part();
      if (!part) {
        give_up();
        return {};
      }
      parts.push_back(std::move(*part));
      skip_ws();
      if (peek() != '.') return parts;
      bump();
    }
  }

  static std::string path_key(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& p : path) {
      out += p;
      out += kJoin;
    }
    return out;
  }

  // The context followed by the first n components of the key; n may be 0.
  static std::vector<std::string> joined(const std::vector<std::string>& ctx,
                                         const std::vector<KeyPart>& key, std::size_t n) {
    std::vector<std::string> out = ctx;
    for (std::size_t k = 0; k < n; ++k) out.push_back(key[k].text);
    return out;
  }

  // The first component of `key` under `ctx` that an earlier value already
  // claims, else the last one.
  std::size_t conflicting_part(const std::vector<std::string>& ctx,
                               const std::vector<KeyPart>& key) const {
    // After `x.y = 1`, the key x.y.z finds x as a table and x.y as a value, so part 1 (y) is
    // blamed rather than z.
    for (std::size_t k = 0; k + 1 < key.size(); ++k) {
      auto it = defs_.find(path_key(joined(ctx, key, k + 1)));
      if (it != defs_.end() && it->second == Def::value) return k;
    }
    return key.size() - 1;
  }

  void report(const std::vector<std::string>& ctx, const std::vector<KeyPart>& key,
              std::size_t part) {
    DuplicateKey dup;
    dup.key = key[part].text;
    // Joining stops before the blamed part, so the table holds its parents only.
    for (const std::string& p : joined(ctx, key, part)) {
      if (p.empty() || p[0] != kIndexMark) dup.table.push_back(p);
    }
    dup.line = key[part].pos.line;
    dup.column = key[part].pos.column;
    dup.width = std::max<std::size_t>(key[part].width, 1);
    found_ = std::move(dup);
    done_ = true;
  }

  // Reports when the target is one of the key's components; true if it was.
  bool target_in_key(const std::vector<std::string>& ctx, const std::vector<KeyPart>& key) {
    for (std::size_t k = 0; k < key.size(); ++k) {
      if (key[k].pos == target_) {
        report(ctx, key, k);
        return true;
      }
    }
    return false;
  }

  void define(const std::vector<std::string>& ctx, const std::vector<KeyPart>& key, Def last) {
    for (std::size_t k = 1; k < key.size(); ++k) {
      // try_emplace leaves an existing entry alone: a parent recorded as a value has to stay one
      // for conflicting_part to find it.
      defs_.try_emplace(path_key(joined(ctx, key, k)), Def::table);
    }
    const std::string full = path_key(joined(ctx, key, key.size()));
    if (last == Def::array_of_tables) {
      // A new element: what the previous element held is no longer in reach.
      for (auto it = defs_.begin(); it != defs_.end();) {
        // Strictly longer paths go; the entry itself is rewritten below. A second `[[h]]` drops
        // h.t, so the t of the first element is not taken for a conflict in the second.
        if (it->first.size() > full.size() && it->first.starts_with(full)) {
          it = defs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    defs_[full] = last;
  }

  void header() {
    const Pos start = pos_;
    const bool array_of_tables = peek(1) == '[';
    bump(array_of_tables ? 2 : 1);
    auto key = dotted_key();
    if (done_) return;
    skip_ws();
    if (peek() != ']') return give_up();
    bump(array_of_tables ? 2 : 1);
    // The target may be the opening bracket, which names no component, so the part to blame has to
    // be looked up.
    if (start == target_) return report({}, key, conflicting_part({}, key));
    if (target_in_key({}, key)) return;
    define({}, key, array_of_tables ? Def::array_of_tables : Def::table);
    // Header keys are full paths from the root, so the old context is replaced, not extended.
    table_.clear();
    for (const KeyPart& k : key) table_.push_back(k.text);
  }

  void key_value(const std::vector<std::string>& ctx) {
    auto key = dotted_key();
    if (done_) return;
    if (target_in_key(ctx, key)) return;
    skip_ws();
    if (peek() != '=') return give_up();
    bump();
    skip_ws();
    // The target may be the value instead of its key, and the blame then moves back to the key.
    // For `a = 1` followed by `a = 2`, the target 2:5 gives a at 2:1.
    if (pos_ == target_) return report(ctx, key, conflicting_part(ctx, key));
    const std::vector<std::string> full = joined(ctx, key, key.size());
    // The target may lie inside an array or inline table. The nested call then makes the report,
    // and done_ keeps this key from being defined.
    value(full);
    if (done_) return;
    define(ctx, key, Def::value);
  }

  void skip_multiline(char quote) {
    bump(3);
    while (!eof()) {
      // Stepping over the escaped byte keeps \" from counting toward the closing quotes. Literal
      // strings have no escapes.
      if (quote == '"' && peek() == '\\') {
        bump(2);
        continue;
      }
      if (peek() == quote && peek(1) == quote && peek(2) == quote) {
        bump(3);
        // Up to two more quotes belong to the content.
        for (int k = 0; k < 2 && peek() == quote; ++k) bump();
        return;
      }
      bump();
    }
  }

  // Moves past one value. Only arrays and inline tables use the path; scalars define nothing
  // themselves.
  void value(const std::vector<std::string>& path) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c) return skip_multiline(c);
      bump();
      if (c == '"') {
        basic_string_body();
      } else {
        while (!eof() && peek() != '\'' && peek() != '\n') bump();
        if (peek() == '\'') bump();
      }
      return;
    }
    if (c == '[') {
      bump();
      std::size_t index = 0;
      while (!done_) {
        skip_trivia();
        if (eof()) return give_up();
        if (peek() == ']') {
          bump();
          return;
        }
        std::vector<std::string> element = path;
        element.push_back(std::string(1, kIndexMark) + std::to_string(index++));
        value(element);
        skip_trivia();
        if (peek() == ',') bump();
      }
      return;
    }
    if (c == '{') {
      bump();
      while (!done_) {
        // Only blanks are skipped here, unlike in arrays: a line break makes key_part fail and the
        // scan give up.
        skip_ws();
        if (eof()) return give_up();
        if (peek() == '}') {
          bump();
          return;
        }
        key_value(path);
        skip_ws();
        if (peek() == ',') bump();
      }
      return;
    }
    while (!eof()) {
      const char d = peek();
      // A date-time may hold one space between its date and its time.
      if (d == ' ' && std::isdigit(static_cast<unsigned char>(peek(1)))) {
        bump();
        continue;
      }
      // The delimiter is left unread, because the array and inline table loops look for it
      // themselves.
      if (d == ' ' || d == '\t' || d == ',' || d == ']' || d == '}' || d == '#' || d == '\r' ||
          d == '\n')
        break;
      bump();
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_;
  Pos target_;
  bool done_ = false;
  // Path of the latest header; empty before the first one, when keys belong to the document root.
  std::vector<std::string> table_;
  std::unordered_map<std::string, Def> defs_;
  std::optional<DuplicateKey> found_;
};

}  // namespace

std::string DuplicateKey::message() const {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  std::string name;
  for (const std::string& t : table) {
    if (!name.empty()) name += '.';
    name += t;
  }
  return fmt::format("duplicate key `{}` in table `{}`", key, name);
}

std::optional<DuplicateKey> find_duplicate_key(std::string_view text, std::size_t line,
                                               std::size_t column) {
  // The scan starts at the top of the text because the verdict can depend on earlier definitions.
  return Scanner(text, Pos{line, column}).run();
}

}  // namespace kyt::runtime
