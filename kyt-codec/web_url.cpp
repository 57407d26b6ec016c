/*
 * Parses an absolute web address into its parts and writes it back in one normal form.
 * WebUrl::parse drops surrounding blanks, run_parser walks the text with a state machine that
 * fills Parts, and serialize builds the text from them. Hosts go through parse_host, which tells
 * IPv6, IPv4 and names apart, while user info, path, query and fragment are percent-encoded on the
 * way. Failures travel back as views of the constant messages here, so they outlive the input.
 */
#include "kyt-codec/web_url.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include <idn2.h>

namespace kyt::proto {

namespace {

using Fail = std::unexpected<std::string_view>;

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadIdn = "invalid international domain name";

// True when the domain holds non-ASCII characters or an A-label ("xn--"),
// which go through IDNA mapping and validation.
bool needs_idna(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  for (std::size_t i = 0; i + 4 <= domain.size(); ++i) {
    // An A-label counts only at the start of a label and in either case: "a.XN--b" matches,
    // "axn--b" does not.
    if ((i == 0 || domain[i - 1] == '.') && (domain[i] == 'x' || domain[i] == 'X') &&
        (domain[i + 1] == 'n' || domain[i + 1] == 'N') && domain[i + 2] == '-' && domain[i + 3] == '-')
      return true;
  }
  return false;
}

// The ASCII form of an internationalised domain (UTS #46 non-transitional
// mapping, NFC input), or none when it is not a valid domain.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return std::nullopt;
  }
  // The result is copied before the library's buffer is released.
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kNoBase = "relative URL without a base";

// Lies outside 0 to 255, the values a byte of input can have, so the end cannot be mistaken for a
// character.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex. Setting bit 0x20 folds upper case onto lower case: 'B' is
// 0x42, becomes 0x62 and gives 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// ---- percent-encoding ----

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Says whether a byte must be encoded in a given part of the URL. Controls, DEL and non-ASCII
// bytes are encoded in each set. SpecialQuery, Path and Userinfo build on Query, so a change there
// reaches them too. The percent sign is in no set, so escapes already in the input are not encoded
// twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto u = static_cast<unsigned char>(c);
  if (!in_set(u, set)) {
    out.push_back(c);
    return;
  }
  // New escapes get upper-case digits; those copied from the input keep their case.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kDigits[u >> 4]);
  out.push_back(kDigits[u & 0xF]);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits behind it is kept as it is: "%41%4" gives "A%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- hosts ----

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

// The percent sign is refused because this test runs after decoding, where one can only be left
// from a malformed or doubled escape.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One part of an IPv4 address: decimal, octal with a leading 0, or hex
// with 0x. nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached for a bare "0x", which counts as zero. A lone "0" stays decimal, since the octal
  // branch needs two characters.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (n > 0xFFFFFFFFull * 256) n = 0xFFFFFFFFull * 256;  // far past any valid value; stays too large
  }
  return n;
}

// Returns at least one part, so callers may use back(): an empty text gives one empty part, and
// "1." gives "1" and an empty one.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string_view> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Fail(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail(kBadIpv4);
  const std::size_t n = numbers.size();
  // With n parts the last one fills the remaining 5 - n bytes. "127.1" has n = 2, so its 1 must be
  // below 2^24, and the address 127 << 24 plus 1 is written as 127.0.0.1.
  if (numbers.back() >= (1ull << (8 * (5 - n)))) return Fail(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

// The IPv6 parser and serializer are shared with the socket address forms.
namespace detail {

// Reads the text between the brackets into eight 16-bit pieces. piece is the next slot to fill,
// and compress is the slot just behind a "::". The array starts as zeros, so skipped slots need no
// writing, and at returns kEof past the end, which makes looking ahead possible without bounds
// checks.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" takes up one zero slot itself, so compress points behind it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are the first decimal part, so go back and read them again.
      // The dotted form fills two pieces, hence the limit of 6 below.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        // A digit after a leading zero is refused: 0 passes, 01 does not.
        while (is_digit(at(p))) {
          const int d = at(p) - '0';
          if (v == -1) v = d;
          else if (v == 0) return std::nullopt;
          else v = v * 10 + d;
          if (v > 255) return std::nullopt;
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must have something behind it: "1:" fails, while "1::" goes on to the
      // compress branch.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2" compress is 2 and
    // piece is 3, so one swap of a[7] and a[2] gives 1, six zeros and 2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6_pieces(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and the starting length of 1 means
    // a single zero is written as 0.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Behind an earlier piece one colon is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (a[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit: 0x00a0 gives "a0" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kDigits[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace detail

namespace {

// Brackets mean IPv6 for any scheme. Otherwise a scheme that is not special keeps its host as
// plain text with its letter case, while a special one has it decoded, mapped or lower-cased, and
// then checked. The order matters: "1.2.3.%34" must be decoded before ends_in_number can see it as
// an address.
std::expected<std::string, std::string_view> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Fail(kBadIpv6);
    auto pieces = detail::parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return Fail(kBadIpv6);
    return "[" + detail::serialize_ipv6_pieces(*pieces) + "]";
  }
  if (!special) {
    std::string out;
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return Fail(kBadDomainChar);
      append_encoded(out, c, EncodeSet::C0);
    }
    return out;
  }
  const std::string domain = percent_decode(input);
  std::string ascii;
  if (needs_idna(domain)) {
    auto mapped = domain_to_ascii(domain);
    if (!mapped) return Fail(kBadIdn);
    ascii = std::move(*mapped);
  } else {
    ascii.reserve(domain.size());
    for (char c : domain) ascii.push_back(lower(c));
  }
  if (ascii.empty()) return Fail(kEmptyHost);
  for (char c : ascii)
    if (forbidden_domain(static_cast<unsigned char>(c))) return Fail(kBadDomainChar);
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file is named apart because it is special but has no default port.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Segments are compared before any decoding, so the escaped dot has to be matched as text.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  if (s == "..") return true;
  // Covers ".%2e" and "%2e."; length 6 covers "%2e%2e".
  if (s.size() == 4) return (s[0] == '.' && single_dot(s.substr(1))) || (single_dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return single_dot(s.substr(0, 3)) && single_dot(s.substr(3));
  return false;
}

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// What run_parser collects and serialize writes. For the optional texts, no value means absent and
// an empty value means present: "x:/a?" keeps its question mark. When opaque_path is set it takes
// the place of path.
struct Parts {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;
};

// Removes the last segment for "..". A file path that is only a drive such as C: stays, so ".."
// cannot climb above it.
void shorten_path(Parts& u) {
  if (u.scheme == "file" && u.path.size() == 1 && u.path[0].size() == 2 && is_alpha(u.path[0][0]) &&
      u.path[0][1] == ':')
    return;
  if (!u.path.empty()) u.path.pop_back();
}

// Each turn reads one byte at p, and kEof one past the end lets a state finish its part. A --p
// before the turn ends hands the same byte to the next state, because the loop adds one again.
// buffer collects the part being read and has to be empty when the next part starts, except for a
// drive letter passed from FileHost to Path.
std::expected<Parts, std::string_view> run_parser(const std::string& in) {
  Parts u;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign = false, password_token = false, inside_brackets = false;
  bool special = false;
  const auto size = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining_starts = [&](std::ptrdiff_t p, char c) { return at(p + 1) == c; };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          return Fail(kNoBase);
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          u.scheme = std::move(buffer);
          buffer.clear();
          special = is_special(u.scheme);
          if (u.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Neither special nor followed by a slash, as in "mailto:a": the rest up to a query or
            // fragment is one text, not split into segments.
            u.opaque_path.emplace();
            state = State::OpaquePath;
          }
        } else {
          return Fail(kNoBase);
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // Another '@' shows that the previous one belonged to the credentials, so it is put back
          // encoded: "a@b@host" has the user name a%40b.
          if (at_sign) buffer.insert(0, "%40");
          at_sign = true;
          for (char b : buffer) {
            if (b == ':' && !password_token) {
              password_token = true;
              continue;
            }
            append_encoded(password_token ? u.password : u.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign && buffer.empty()) return Fail(kEmptyHost);
          // The text behind the last '@' is host and port, so go back to its first byte and let
          // Host read it. The extra 1 makes up for the loop's ++p.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Host:
        // Inside brackets a colon belongs to an IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Fail(kEmptyHost);
          auto host = parse_host(buffer, special);
          if (!host) return Fail(host.error());
          u.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return Fail(kEmptyHost);
          auto host = parse_host(buffer, special);
          if (!host) return Fail(host.error());
          u.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow the value.
              if (port > 65535) return Fail(kBadPort);
            }
            if (default_port(u.scheme) == port) u.port.reset();
            else u.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Fail(kBadPort);
        }
        break;
      case State::File:
        u.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the drive letter stays in the buffer as the first segment
          } else if (buffer.empty()) {
            u.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return Fail(host.error());
            u.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          u.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // A dot segment that ends the path leaves an empty segment, which keeps the final slash:
          // "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
          if (double_dot(buffer)) {
            shorten_path(u);
            if (!slash) u.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            u.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // "C|" as the first segment becomes "C:", the form that shorten_path looks for.
            if (u.scheme == "file" && u.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            u.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            u.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          u.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          u.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*u.opaque_path, static_cast<char>(c), EncodeSet::C0);
        }
        break;
      case State::Query:
        if (c == kEof || c == '#') {
          for (char b : buffer) append_encoded(*u.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            u.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Fragment:
        if (c != kEof) append_encoded(*u.fragment, static_cast<char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that steps back at the end leaves p below size, so the loop runs on until a state
    // takes kEof without --p. Testing c alone would stop after Host and lose the path.
    if (c == kEof && p >= size) break;
  }
  return u;
}

std::string serialize(const Parts& u) {
  std::string out = u.scheme + ":";
  if (u.host) {
    out += "//";
    if (!u.username.empty() || !u.password.empty()) {
      out += u.username;
      if (!u.password.empty()) out += ":" + u.password;
      out += "@";
    }
    out += *u.host;
    if (u.port) out += ":" + std::to_string(*u.port);
  }
  if (u.opaque_path) {
    out += *u.opaque_path;
  } else {
    if (!u.host && u.path.size() > 1 && u.path[0].empty()) out += "/.";
    for (const std::string& segment : u.path) out += "/" + segment;
  }
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

}  // namespace

std::expected<WebUrl, std::string_view> WebUrl::parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line
  // breaks anywhere.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);

  auto parts = run_parser(cleaned);
  if (!parts) return std::unexpected(parts.error());
  WebUrl url;
  // Must come before the scheme and host are moved out of parts, since serialize reads both.
  url.href_ = serialize(*parts);
  url.scheme_ = std::move(parts->scheme);
  url.host_ = std::move(parts->host);
  url.port_ = parts->port;
  return url;
}

// port_ is unset when the URL names no port or the default one, so the scheme supplies it. The
// result is empty for a scheme without a default, such as file.
std::optional<std::uint16_t> WebUrl::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

}  // namespace kyt::proto
