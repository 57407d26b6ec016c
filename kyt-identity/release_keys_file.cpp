/*
 * Reads and decodes the trust file, keeping absence apart from failure.
 */
#include "kyt-identity/release_keys_file.h"

#include <cerrno>

#include "kyt-json/json_codec.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

// The result has two layers: the outer one tells failure from success, the inner optional tells an
// absent file from a loaded one. Callers must test the outer layer first.
StoreResult<std::optional<ReleaseKeysFile>> read_release_keys_file(const std::filesystem::path& file) {
  auto text = read_text_file(file);
  if (!text) {
    // Only a file that is not there counts as absent.
    if (text.error().os_error == ENOENT) return std::optional<ReleaseKeysFile>();
    return std::unexpected(text.error());
  }
  auto keys = json::from_str<ReleaseKeysFile>(*text);
  if (!keys) {
    return std::unexpected(
        StoreError::make(StoreErrc::InvalidData, keys.error().to_string()));
  }
  return std::optional<ReleaseKeysFile>(std::move(*keys));
}

}  // namespace kyt::store
