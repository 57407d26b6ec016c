#pragma once
// Reaching a folder below a root folder by descriptor, one component at a
// time from the root, never through a symbolic link below the root: what a
// link leads to is never read, listed or written. A link where a folder
// belongs is refused in one line naming it.
#include <filesystem>
#include <string>
#include <string_view>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

// "<at> is a link; kyt does not follow links inside its data home".
std::string link_refusal_text(const std::filesystem::path& at);

// The error for a link at `at`: Unsafe, os_error ELOOP, link_refusal_text.
PlatformError link_refusal(const std::filesystem::path& at);

// Whether `error` is a link_refusal.
bool is_link_refusal(const PlatformError& error);

// How the folder reached is held: Pass only for reaching what is inside it
// (O_PATH: a folder this process may pass through but not list), Read for
// listing it or syncing it.
enum class FolderUse { Pass, Read };

// The folder root/rel. The root is opened as given (a link naming the root
// itself is followed); every component of `rel` is opened from the one
// before without following a link (openat2 with RESOLVE_NO_SYMLINKS and
// RESOLVE_BENEATH where the kernel has it, else openat with O_NOFOLLOW).
// Fails with link_refusal naming the first component that is a link,
// NotFound (ENOENT) when one is absent, ENOTDIR "<at> is not a folder" for
// a file in the way, InvalidInput for a ".." or an absolute `rel`, else
// the OS error as "cannot read <at>".
PlatformResult<UniqueFd> open_folder_beneath(const std::filesystem::path& root, const std::filesystem::path& rel,
                                             FolderUse use = FolderUse::Pass);

}  // namespace kyt::platform
