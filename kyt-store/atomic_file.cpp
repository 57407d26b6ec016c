#include "kyt-store/atomic_file.h"

#include "kyt-codec/hex.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"

namespace kyt::store {

StoreResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                    bool durable) {
  auto r = platform::write_file_atomic(target, contents, durable);
  if (!r) {
    StoreError e = StoreError::from_platform(r.error());
    e.detail = "write " + target.string() + ": " + e.detail;
    return std::unexpected(e);
  }
  return {};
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
  auto r = platform::create_private_dir_all(dir);
  if (!r) {
    StoreError e = StoreError::from_platform(r.error());
    e.detail = "create folder " + dir.string() + ": " + e.detail;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace kyt::store
