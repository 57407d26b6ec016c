/*
 * Turns the outcome of read_home_file into one text or one error: an empty optional becomes
 * ENOENT, so callers handle a single failure path.
 */
#include "kyt-store/read_text_file.h"

#include <cerrno>

#include "kyt-store/home_door.h"

namespace kyt::store {

StoreResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  auto text = read_home_file(path, limit, platform::RecordLinks::Follow);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(StoreError::from_errno(ENOENT, "read " + path.string()));
  return std::move(**text);
}

bool is_past_size_bound(const StoreError& error) {
  // EFBIG under Io marks a file larger than its limit.
  return error.code == StoreErrc::Io && error.os_error == EFBIG;
}

}  // namespace kyt::store
