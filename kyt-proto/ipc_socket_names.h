#pragma once
// The names of the daemon's five local sockets. Every name carries a hash of
// the data home, so that processes of one data home meet on the same names
// and two data homes get separate daemons.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyt-platform/platform_error.h"

namespace kyt::proto {

struct SocketNames {
  std::string broker;  // "kyt-daemon-broker-<hash>.sock"
  std::string seed;    // "kyt-daemon-seed-<hash>.sock"
  std::string drive;   // "kyt-daemon-drive-<hash>.sock"
  std::string digest;  // "kyt-daemon-digest-<hash>.sock"
  std::string tunnel;  // "kyt-daemon-tunnel-<hash>.sock"
};

// The 16 lower-case hexadecimal digits of the hash of the data home `home`:
// SipHash-1-3 with zero keys over the components of the absolute path (a
// relative path is taken from the current folder; links are not resolved).
// Each non-empty component other than "." is fed as its bytes, with nothing
// between components, then a counter of the component lengths (add, then
// rotate right by 2) as 8 little-endian bytes.
std::string socket_name_hash_for(const std::filesystem::path& home);

// The five names for the data home `home`.
SocketNames socket_names_for(const std::filesystem::path& home);

// The hash and names for this process's data home, asked for anew on every
// call; the data home's error when it cannot be resolved.
platform::PlatformResult<std::string> socket_name_hash();
platform::PlatformResult<SocketNames> socket_names();
platform::PlatformResult<std::string> broker_socket_name();
platform::PlatformResult<std::string> seed_socket_name();
platform::PlatformResult<std::string> drive_socket_name();
platform::PlatformResult<std::string> digest_socket_name();
platform::PlatformResult<std::string> tunnel_socket_name();

namespace detail {
// The hash of a path: `prefix` (bytes fed first, as they stand), then the
// components of `rest` split at any byte of `separators`. A "." component
// is skipped when a separator comes before it.
std::uint64_t path_components_hash(std::string_view prefix, std::string_view rest, std::string_view separators);
}  // namespace detail

}  // namespace kyt::proto
