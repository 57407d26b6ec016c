#include "kyt-store/read_text_file.h"

#include <cerrno>

#include "kyt-platform/record_file.h"

namespace kyt::store {

StoreResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  auto text = platform::read_record(path, platform::RecordLinks::Follow, limit);
  if (text) return std::move(*text);
  const platform::PlatformError& e = text.error();
  if (e.os_error != 0 && e.detail.empty()) {
    return std::unexpected(StoreError::from_errno(e.os_error, "read " + path.string()));
  }
  StoreError out = StoreError::make(StoreErrc::Io, platform::record_failure_text("read", path, e));
  if (platform::is_past_size_bound(e)) out.os_error = EFBIG;
  return std::unexpected(std::move(out));
}

bool is_past_size_bound(const StoreError& error) {
  return error.code == StoreErrc::Io && error.os_error == EFBIG;
}

}  // namespace kyt::store
