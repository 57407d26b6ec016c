#pragma once
// Whether two names (or a name and a file already looked at) are one file:
// the same device and inode, whatever the names.
#include <sys/stat.h>

#include <filesystem>

namespace kyt::platform {

// How a path that is a symbolic link is looked at: the file it points to,
// or the link itself.
enum class SameFileLinks { Follow, NoFollow };

// Whether `a` and `b` describe one file.
bool same_file(const struct stat& a, const struct stat& b);

// Whether `path` names the file `st` describes; false when `path` cannot be
// looked at (missing, unreadable folder).
bool same_file(const struct stat& st, const std::filesystem::path& path,
               SameFileLinks links = SameFileLinks::Follow);

// Whether `a` and `b` name one file; false when either cannot be looked at.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b,
               SameFileLinks links = SameFileLinks::Follow);

}  // namespace kyt::platform
