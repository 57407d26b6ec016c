#pragma once
// Small file helpers of the adapter registry: whole-file UTF-8 reads with the
// OS error kept, and one-line notices on standard error.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::runtime {

struct FileReadError {
  int os_error = 0;  // errno of the failed step; 0 for text that is not UTF-8
  std::string text;  // "No such file or directory (os error 2)", or the UTF-8 complaint
  bool not_found() const;
};

// The most a settings or profile file read by read_utf8_file may hold.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{16} << 20;

// The whole file as text, opened as a record (a FIFO, socket or device is
// refused at once: "it is a FIFO, not a regular file", and so is a file past
// kMaxTextFileBytes before it is read: "it is larger than … bytes, the most
// it may hold"); fails with the OS error, or when the bytes are not UTF-8.
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path);

// The most a manifest.toml may hold. Real manifests are a few kilobytes; the
// cap keeps a huge file from being copied into the data home and parsed on
// every listing.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// The most a string file may hold: a string of a manifest is small, and the
// file is copied into the data home and read whole.
inline constexpr std::size_t kMaxStringFileBytes = std::size_t{1} << 20;

// A manifest file as text: it must be a regular file (a FIFO, socket, device,
// folder or symbolic link is refused at once, never waited on) of at most
// kMaxManifestBytes, in UTF-8. The refusals name the path and what it is
// ("manifest <path> is a socket, not a regular file").
std::expected<std::string, FileReadError> read_manifest_file(const std::filesystem::path& path);

// A string file as text, with the rules of read_manifest_file (but a link is
// followed: the adapter tree copy confines links to the adapter) and
// kMaxStringFileBytes; a refusal's text says what the file is ("a folder,
// not a regular file", "larger than 1 MiB (1048576 bytes), the most a
// string file may hold").
std::expected<std::string, FileReadError> read_string_file(const std::filesystem::path& path);

// Why `path` cannot be a string file (as read_string_file words it), or
// nothing when it is a regular file within the bound or cannot be looked at.
std::optional<std::string> string_file_refusal(const std::filesystem::path& path);

// True when the metadata of `path` can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// Writes `line` and a line feed to standard error in one write.
void notice(std::string_view line);

}  // namespace kyt::runtime
