#pragma once
// Whole-file writes that a reader never sees half done: the new contents go
// into a temporary sibling file that is then renamed over the target.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// Replaces the file at `target` with `contents`, giving it exactly `mode`.
// The temporary sibling is named "<name>.tmp.<pid>-<counter>" (a process-wide
// counter, so concurrent writers never share one). When `durable`, the file is
// flushed to disk before the rename and the folder after it. The target's
// folder must exist. Returns the OS error of the step that failed; then the
// target keeps its old contents and the temporary file is removed.
// `before_rename`, when given, runs once the temporary file is complete and
// just before the rename; its error is returned the same way.
PlatformResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents, bool durable,
                                       mode_t mode = 0600,
                                       const std::function<PlatformResult<void>()>& before_rename = {});

// write_file_atomic of `target` taken from the folder open as `dirfd`
// (AT_FDCWD: the current folder); with a folder's descriptor `target` is
// the file's name in it.
PlatformResult<void> write_file_atomic_at(int dirfd, const std::filesystem::path& target, std::string_view contents,
                                          bool durable, mode_t mode = 0600,
                                          const std::function<PlatformResult<void>()>& before_rename = {});

// write_file_atomic, not durable.
PlatformResult<void> replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode = 0600);

// write_file_atomic, durable.
PlatformResult<void> replace_file_durable(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode = 0600);

}  // namespace kyt::platform
