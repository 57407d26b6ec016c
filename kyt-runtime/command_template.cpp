/*
 * Turns one-line command templates into argument vectors and supplies the values that fill them.
 * expand_command_template passes the raw template to split_command_words and then runs
 * substitute_keys over each finished word. The map it reads can be filled by
 * set_adapter_substitutions and fill_read_env_keys; both leave existing keys alone, so whichever
 * source adds a key first wins. Template failures come back as LaunchError values, whose to_string
 * gives the text for the user. No state is kept between calls, but expand_home reads HOME and
 * resolve_program looks at the disk.
 */
#include "kyt-runtime/command_template.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"

namespace kyt::runtime {
namespace {

// Byte length of the first `count` characters of `text` (fewer when shorter).
std::size_t prefix_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    // Moving by whole decoded characters keeps the cut off the middle of a sequence: sixteen "é"
    // give 32 bytes, not 16.
    at += proto::utf8_decode_step(text.substr(at)).len;
  }
  return at;
}

// "x" without trailing zeros in the fraction: whole + "." + digits.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    // The zero padding keeps the fraction's place value. 1'050'000 ns has whole 1 and frac 50'000;
    // padded to 6 digits that is "050000", trimmed to "05", so the result is "1.05ms" and not
    // "1.5ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += unit;
  return out;
}

}  // namespace

// Each of these makers sets only the fields its kind uses. The rest keep their defaults, so the
// defaulted operator== compares two errors of one kind by their meaningful fields.
LaunchError LaunchError::unknown(std::string key, std::string command) {
  LaunchError e;
  e.kind = Kind::unknown_key;
  e.key = std::move(key);
  e.command = std::move(command);
  return e;
}
LaunchError LaunchError::empty() {
  LaunchError e;
  e.kind = Kind::empty_command;
  return e;
}
LaunchError LaunchError::no_role_named(std::string role) {
  LaunchError e;
  e.kind = Kind::no_role;
  e.role = std::move(role);
  return e;
}
LaunchError LaunchError::spawn_failed(std::string system_text) {
  LaunchError e;
  e.kind = Kind::spawn;
  e.system = std::move(system_text);
  return e;
}
LaunchError LaunchError::timed_out(std::string command, std::chrono::nanoseconds bound) {
  LaunchError e;
  e.kind = Kind::timeout;
  e.command = std::move(command);
  e.bound = bound;
  return e;
}

std::string LaunchError::to_string() const {
  switch (kind) {
    case Kind::unknown_key:
      // The doubled braces print literal ones, so key "id" appears as "{id}".
      return fmt::format("no value for substitution key {{{}}} in command: {}", key, command);
    case Kind::empty_command:
      return "command template produced an empty command";
    case Kind::no_role:
      return fmt::format("manifest declares no [session.{}] role", role);
    case Kind::spawn:
      return fmt::format("failed to spawn session: {}", system);
    case Kind::timeout:
      break;
  }
  return fmt::format("bounded invocation timed out after {} (killed): {}", duration_text(bound), command);
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned as it is, it would become a huge value.
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  // The largest unit with a whole part of at least 1 is used. The third argument is the digit
  // width of the remainder: 1'500'000'000 ns splits into 1 and 500'000'000, nine digits, and
  // prints as "1.5s".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::vector<std::string> template_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    // The first "}" closes the placeholder, and a second "{" before it belongs to the key: "{a{b}"
    // has the single key "a{b".
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    keys.emplace_back(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return keys;
}

// Pairs braces exactly as template_keys does, so it is true just when that scan stops at an open
// "{". A stray "}" outside a placeholder is plain text.
bool has_unterminated_brace(std::string_view text) {
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) return false;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return true;
    at = close + 1;
  }
}

std::expected<std::string, LaunchError> substitute_keys(std::string_view text, const SubstitutionMap& keys) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, open - at));
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // The unclosed part may be the whole rest of the text, so the error's key shows only its
      // beginning.
      const std::string_view rest = text.substr(open + 1);
      return std::unexpected(
          LaunchError::unknown(std::string(rest.substr(0, prefix_chars(rest, 16))), std::string(text)));
    }
    const std::string_view key = text.substr(open + 1, close - open - 1);
    const auto found = keys.find(std::string(key));
    if (found == keys.end()) return std::unexpected(LaunchError::unknown(std::string(key), std::string(text)));
    out += found->second;
    // The scan goes on in `text`, never in `out`, so a value that itself contains "{k}" is copied
    // literally.
    at = close + 1;
  }
}

std::string program_stem(std::string_view file_name) {
  // With no "." find returns npos and substr keeps the whole name. "Tool.tar.gz" becomes "tool",
  // and a name starting with "." gives an empty stem.
  std::string stem(file_name.substr(0, file_name.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return stem;
}

std::vector<std::string> split_command_words(std::string_view text) {
  enum class Quote { none, single, dbl };
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word. `x "" y` gives three words because the quotes set this flag
  // while `word` stays empty; a run of blanks leaves it false and adds nothing.
  bool started = false;
  Quote quote = Quote::none;
  std::size_t at = 0;
  while (at < text.size()) {
    const proto::Utf8Step step = proto::utf8_decode_step(text.substr(at));
    // Words are built from the original bytes, so invalid UTF-8 passes through unchanged; the
    // replacement character below serves only for comparisons.
    const std::string_view unit = text.substr(at, step.len);
    at += step.len;
    const char32_t cp = step.valid ? step.cp : U'\uFFFD';
    // Single quotes are handled before the backslash because a backslash has no special meaning
    // inside them.
    if (quote == Quote::single) {
      if (step.valid && cp == U'\'') quote = Quote::none;
      else word.append(unit);
      continue;
    }
    if (step.valid && cp == U'\\') {
      // Outside quotes the next character is taken as it is; inside double
      // quotes only before $ ` " \ or a line feed. A backslash before a line
      // feed joins the lines; one at the very end stays.
      started = true;
      if (at >= text.size()) {
        word.push_back('\\');
        continue;
      }
      // Looking at one byte is enough: the characters compared here are ASCII, and no byte of a
      // multi-byte UTF-8 sequence is.
      const char next = text[at];
      if (next == '\n') {
        ++at;
        continue;
      }
      // Only the backslash is added here. The next character is not consumed and goes through the
      // loop as ordinary quoted text, so "\d" in double quotes keeps both characters.
      if (quote == Quote::dbl && next != '$' && next != '`' && next != '"' && next != '\\') {
        word.push_back('\\');
        continue;
      }
      // The escaped character is decoded so that all its bytes are taken, not just the first.
      const proto::Utf8Step escaped = proto::utf8_decode_step(text.substr(at));
      word.append(text.substr(at, escaped.len));
      at += escaped.len;
      continue;
    }
    if (quote == Quote::dbl) {
      if (step.valid && cp == U'"') quote = Quote::none;
      else word.append(unit);
      continue;
    }
    if (step.valid && (cp == U'"' || cp == U'\'')) {
      // A quote may open in the middle of a word and does not end it: a"b c"d becomes the one word
      // "ab cd".
      quote = cp == U'"' ? Quote::dbl : Quote::single;
      started = true;
    } else if (step.valid && proto::is_unicode_white_space(cp)) {
      if (started) words.push_back(std::move(word));
      // The moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
      started = false;
    } else {
      word.append(unit);
      started = true;
    }
  }
  // Adds a last word that no white space followed, including one whose quote was never closed.
  if (started) words.push_back(std::move(word));
  return words;
}

std::expected<std::vector<std::string>, LaunchError> expand_command_template(std::string_view tmpl,
                                                                             const SubstitutionMap& keys) {
  // Because splitting comes first, a key cannot contain an unquoted blank: "x {a b}" splits into
  // "x", "{a" and "b}" and fails with the key "a".
  std::vector<std::string> words = split_command_words(tmpl);
  for (std::string& w : words) {
    auto filled = substitute_keys(w, keys);
    if (!filled) {
      LaunchError e = std::move(filled.error());
      // substitute_keys saw only one word and put that in the error; the caller needs the full
      // template.
      e.command = std::string(tmpl);
      return std::unexpected(std::move(e));
    }
    w = std::move(*filled);
  }
  return words;
}

void set_adapter_substitutions(SubstitutionMap& keys, const std::optional<std::filesystem::path>& adapter_dir,
                               const std::optional<std::string>& adapter_name) {
  if (adapter_dir) keys.try_emplace("adapter_dir", proto::utf8_lossy(adapter_dir->native()));
  if (adapter_name) keys.try_emplace("adapter_name", *adapter_name);
}

std::string fill_known_keys(std::string_view text, const std::optional<std::string>& adapter_dir,
                            const std::optional<std::string>& adapter_name, const std::optional<std::string>& node) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // Copy the lone "{" and keep scanning after it.
      out.append(text.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    out.append(text.substr(at, open - at));
    const std::string_view key = text.substr(open + 1, close - open - 1);
    // Null means the key is not one of the three; a pointer to an empty optional means no value
    // was given. Both keep the placeholder as written.
    const std::optional<std::string>* value = nullptr;
    if (key == "adapter_dir") value = &adapter_dir;
    if (key == "adapter_name") value = &adapter_name;
    if (key == "node") value = &node;
    if (value != nullptr && value->has_value()) {
      out += **value;
    } else {
      out.append(text.substr(open, close + 1 - open));
    }
    at = close + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string resolve_program(const std::string& program, const std::filesystem::path& base) {
  std::error_code ec;
  // Joining with an absolute `program` discards `base`, so "/bin/sh" is checked, and returned, as
  // itself.
  const std::filesystem::path joined = base / program;
  // The error_code overload makes a missing file count as false instead of throwing. Directories
  // fail the test too.
  if (std::filesystem::is_regular_file(joined, ec)) return joined.string();
  return program;
}

std::string expand_home(std::string_view text) {
  const bool home_relative = text == "~" || text.starts_with("~/") || text.starts_with("~\\");
  if (!home_relative) return std::string(text);
  const char* raw = std::getenv("HOME");
  if (raw == nullptr) return std::string(text);
  const std::string_view home(raw);
  // A HOME that is not valid UTF-8 is treated like a missing one.
  if (home.empty() || !proto::utf8_valid(home)) return std::string(text);
  // Covers "~", "~/" and "~\", which have nothing after the separator; HOME is returned with its
  // trailing slashes.
  if (text.size() <= 2) return std::string(home);
  std::string_view trimmed = home;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  // Exactly one "/" joins the parts: HOME "/home/u//" and "~/tools" give "/home/u/tools". A HOME
  // of "/" trims to nothing and gives "/tools".
  return fmt::format("{}/{}", trimmed, text.substr(2));
}

void fill_read_env_keys(SubstitutionMap& keys, const std::map<std::string, EnvVar>& env,
                        const std::map<std::string, std::string>& captured) {
  for (const auto& [name, var] : env) {
    if (var.direction != EnvDirection::read) continue;
    std::optional<std::string> value;
    // Being present in `captured` is what counts, so an empty captured value still beats the
    // declared one.
    if (auto c = captured.find(name); c != captured.end()) {
      value = c->second;
    } else if (var.value) {
      value = *var.value;
    }
    if (value && !keys.contains(name)) keys.emplace(name, expand_home(*value));
  }
}

}  // namespace kyt::runtime
