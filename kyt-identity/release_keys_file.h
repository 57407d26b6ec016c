#pragma once
// The release trust file "release-keys.json" in the identity folder: extra
// trusted release keys, revoked key ids (built-in keys included) and a
// pinned channel.
//
// Read with json::from_str: an object or an array [keys, revoked, channel];
// every field may be left out, so {} and [] add nothing. A key id named
// twice keeps its later value; revoked ids form a set. Null for "keys" or
// "revoked" fails the whole file.
//
// A file that is there but cannot be read or decoded (a byte-order mark, a
// typo) is an error, never "no file": its revocations and pinned channel
// must not silently lapse, so the update check fails closed on it.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

inline constexpr std::string_view kReleaseKeysFileName = "release-keys.json";

struct ReleaseKeysFile {
  std::map<std::string, std::string> keys;  // key id -> Ed25519 public key in hex
  std::set<std::string> revoked;            // key ids no longer trusted
  std::optional<std::string> channel;       // when set, only this channel is accepted
  bool operator==(const ReleaseKeysFile&) const = default;
};

inline auto json_schema(json::For<ReleaseKeysFile>) {
  return json::record("ReleaseKeysFile", json::def("keys", &ReleaseKeysFile::keys),
                      json::def("revoked", &ReleaseKeysFile::revoked),
                      json::def("channel", &ReleaseKeysFile::channel, json::skip_none));
}

// The trust file at `file`: nullopt when there is none; an InvalidData error
// "<decode error> at line L column C" when it does not decode; the OS error
// when it cannot be read.
StoreResult<std::optional<ReleaseKeysFile>> read_release_keys_file(const std::filesystem::path& file);

}  // namespace kyt::store
