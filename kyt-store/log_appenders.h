#pragma once
// The append-only line logs of a perch: history.log and digest.log.
#include <filesystem>
#include <string_view>

#include "kyt-store/store_error.h"

namespace kyt::store {

// Creates `folder` when missing and appends `text` to <folder>/<file_name>
// with one write, adding a line feed unless the text ends with one.
StoreResult<void> append_log_line(const std::filesystem::path& folder, std::string_view file_name,
                                  std::string_view text);
// append_log_line to "history.log".
StoreResult<void> append_history_log(const std::filesystem::path& folder, std::string_view text);
// append_log_line to "digest.log".
StoreResult<void> append_digest_log(const std::filesystem::path& folder, std::string_view text);
// Appends {"context_kind":kind,"body":body,"ts":ts} as one line to digest.log.
StoreResult<void> write_digest_log_record(const std::filesystem::path& folder,
                                          std::string_view kind, std::string_view body,
                                          std::string_view ts);

}  // namespace kyt::store
