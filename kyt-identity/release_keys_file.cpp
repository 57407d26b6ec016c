#include "kyt-identity/release_keys_file.h"

#include <cerrno>

#include "kyt-json/json_codec.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

StoreResult<std::optional<ReleaseKeysFile>> load_release_keys(const std::filesystem::path& releases) {
  auto text = read_text_file(releases / kReleaseKeysFileName);
  if (!text) {
    // Only a file that is not there counts as absent.
    if (text.error().os_error == ENOENT) return std::optional<ReleaseKeysFile>();
    return std::unexpected(text.error());
  }
  auto file = json::from_str<ReleaseKeysFile>(*text);
  if (!file) {
    return std::unexpected(
        StoreError::make(StoreErrc::InvalidData, std::string(kReleaseKeysFileName) + ": " + file.error().to_string()));
  }
  return std::optional<ReleaseKeysFile>(std::move(*file));
}

}  // namespace kyt::store
