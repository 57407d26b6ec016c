#include "kyt-store/read_text_file.h"

#include "kyt-platform/record_file.h"

namespace kyt::store {

StoreResult<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = platform::read_record(path, platform::RecordLinks::Follow, std::string::npos);
  if (text) return std::move(*text);
  const platform::PlatformError& e = text.error();
  if (e.os_error != 0 && e.detail.empty()) {
    return std::unexpected(StoreError::from_errno(e.os_error, "read " + path.string()));
  }
  return std::unexpected(StoreError::make(StoreErrc::Io, platform::record_failure_text("read", path, e)));
}

}  // namespace kyt::store
