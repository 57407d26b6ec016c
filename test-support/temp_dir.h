#pragma once
// A temporary folder that is removed with everything in it when the object
// goes away.
#include <filesystem>
#include <string>
#include <string_view>

namespace kyt::testing {

class TempDir {
 public:
  // Creates a fresh folder (mode 0700) under $TMPDIR, or /tmp when TMPDIR is
  // unset or empty; the name starts with `prefix`. Aborts the test program
  // when the folder cannot be made.
  explicit TempDir(std::string_view prefix = "kyt-test-");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / `relative`.
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `contents` to path()/`relative` (parents created); returns the path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// The whole contents of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `contents` to `path` (replacing it), creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view contents);

// Removes `path` and everything below it, making unreadable folders readable
// first; symbolic links are removed, never followed.
void remove_tree(const std::filesystem::path& path);

}  // namespace kyt::testing
