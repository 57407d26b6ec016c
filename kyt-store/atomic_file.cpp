/*
 * Thin wrappers that hand file replacement and folder creation to the home_door functions and hex
 * text to the codec, so that stores share one way of writing. Both replace functions differ only
 * in the durable flag they pass.
 */
#include "kyt-store/atomic_file.h"

#include "kyt-codec/hex.h"
#include "kyt-store/home_door.h"

namespace kyt::store {

StoreResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                    bool durable) {
  return write_home_file(target, contents, durable);
}

StoreResult<void> replace_file(const std::filesystem::path& target, std::string_view contents) {
  return write_file_atomic(target, contents, false);
}

StoreResult<void> replace_file_durable(const std::filesystem::path& target,
                                       std::string_view contents) {
  return write_file_atomic(target, contents, true);
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) { return proto::hex_encode(bytes); }

StoreResult<void> create_dir_all(const std::filesystem::path& dir) {
  // An empty path is refused here with an Io error and never reaches make_home_folder.
  if (dir.empty()) return std::unexpected(StoreError::make(StoreErrc::Io, "create folder : empty folder path"));
  return make_home_folder(dir);
}

}  // namespace kyt::store
