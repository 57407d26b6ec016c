/*
 * Turns a data home path into socket file names that share one hash. The path is made absolute,
 * split into components and hashed, and the hash is printed as hex digits into each name. The
 * calls without arguments fetch the data home first and hand its error on; the per-socket ones
 * build the whole set and take one field.
 */
#include "kyt-proto/ipc_socket_names.h"

#include <bit>

#include "kyt-codec/siphash.h"
#include "kyt-platform/data_home.h"

namespace kyt::proto {

namespace detail {

std::uint64_t path_components_hash(std::string_view prefix, std::string_view rest, std::string_view separators) {
  SipHasher13 hasher;
  hasher.write(prefix);
  // Component bytes run together in the hasher, so the counter tells the splits apart: "/ab/c"
  // ends at 0x6000000000000000, "/a/bc" at 0x9000000000000000.
  std::uint64_t counter = 0;
  std::size_t start = 0;
  // The bound is inclusive: after a trailing separator start equals the size, and the last
  // component is just empty.
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(separators, start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view component = rest.substr(start, end - start);
    const bool after_separator = start > 0;
    if (!component.empty() && !(component == "." && after_separator)) {
      hasher.write(component);
      counter = std::rotr(counter + component.size(), 2);
    }
    start = end + 1;
  }
  char tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<char>(counter >> (8 * i));
  hasher.write(std::string_view(tail, 8));
  return hasher.finish();
}

}  // namespace detail

std::string socket_name_hash_for(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::path absolute = home.is_absolute() ? home : std::filesystem::absolute(home, ec);
  // When the current folder cannot be read, the relative path is hashed as given.
  if (ec) absolute = home;
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint64_t h = detail::path_components_hash({}, absolute.native(), "/");
  std::string out(16, '0');
  // The lowest four bits go into the last place, so leading zeros stay: 0x1f ends in "001f".
  for (int i = 0; i < 16; ++i) out[15 - i] = kDigits[(h >> (4 * i)) & 0xF];
  return out;
}

SocketNames socket_names_for(const std::filesystem::path& home) {
  const std::string hash = socket_name_hash_for(home);
  // The order must follow the fields of SocketNames; all are strings, so a swap would still
  // compile.
  return SocketNames{"kyt-daemon-broker-" + hash + ".sock", "kyt-daemon-seed-" + hash + ".sock",
                     "kyt-daemon-drive-" + hash + ".sock", "kyt-daemon-digest-" + hash + ".sock",
                     "kyt-daemon-tunnel-" + hash + ".sock"};
}

platform::PlatformResult<std::string> socket_name_hash() {
  auto home = platform::data_home();
  if (!home) return std::unexpected(home.error());
  return socket_name_hash_for(*home);
}

platform::PlatformResult<SocketNames> socket_names() {
  auto home = platform::data_home();
  if (!home) return std::unexpected(home.error());
  return socket_names_for(*home);
}

namespace {
platform::PlatformResult<std::string> one_name(std::string SocketNames::*which) {
  auto names = socket_names();
  if (!names) return std::unexpected(names.error());
  return std::move(*names.*which);
}
}  // namespace

platform::PlatformResult<std::string> broker_socket_name() { return one_name(&SocketNames::broker); }
platform::PlatformResult<std::string> seed_socket_name() { return one_name(&SocketNames::seed); }
platform::PlatformResult<std::string> drive_socket_name() { return one_name(&SocketNames::drive); }
platform::PlatformResult<std::string> digest_socket_name() { return one_name(&SocketNames::digest); }
platform::PlatformResult<std::string> tunnel_socket_name() { return one_name(&SocketNames::tunnel); }

}  // namespace kyt::proto
