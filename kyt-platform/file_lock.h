#pragma once
// Advisory locks on lock files and folders (flock(2), one lock
// per open file description, so two opens in one process exclude each other
// too). A lock on a file is only had while the file is still at its path, so
// a holder may remove its lock file (remove()): whoever waited on the
// removed file opens the path again instead of holding a lock nobody sees.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

// Holds a flock on a lock file (exclusive unless taken shared) until
// destroyed (or released).
class FileLock {
 public:
  // Opens (creating with mode 0600 when absent) the lock file at `path` and
  // waits until the exclusive lock is ours. The file is opened as a record
  // (never waiting, never through a symbolic link); a FIFO, socket or device
  // in its place is moved aside to "<path>.damaged-<ms>", said in one line on
  // standard error. Fails with the OS error of the open or the lock, or
  // naming what is there instead ("cannot open lock file <path>: it is a
  // symbolic link").
  static PlatformResult<FileLock> acquire(const std::filesystem::path& path);

  // Like acquire but never waits: nullopt when another holder has the lock.
  static PlatformResult<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);
  // Like acquire but waits at most `bound` (looking again at growing pauses
  // up to 100 ms): nullopt once that passed with the lock held elsewhere.
  static PlatformResult<std::optional<FileLock>> acquire_within(const std::filesystem::path& path,
                                                                std::chrono::milliseconds bound);
  // Like try_acquire for a shared lock: any number of holders share it, and
  // none while someone holds it exclusively.
  static PlatformResult<std::optional<FileLock>> try_acquire_shared(const std::filesystem::path& path);

  // Waits until the exclusive lock on the folder `path` itself is ours (the
  // folder must exist; nothing is created in it). Fails with the OS error of
  // the open or the lock.
  static PlatformResult<FileLock> acquire_folder(const std::filesystem::path& path);
  // Like acquire_folder but never waits: nullopt when another holder has it.
  static PlatformResult<std::optional<FileLock>> try_acquire_folder(const std::filesystem::path& path);
  // Like acquire_folder but waits at most `bound` (looking again at growing
  // pauses up to 100 ms): nullopt once that passed with the lock held
  // elsewhere.
  static PlatformResult<std::optional<FileLock>> acquire_folder_within(const std::filesystem::path& path,
                                                                       std::chrono::milliseconds bound);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces what the lock file holds with `text` (a note for the runs that
  // find the lock taken, such as what the holder is doing), through the
  // locked descriptor.
  PlatformResult<void> write_note(std::string_view text) const;

  // Gives the lock up now (the lock file stays). Safe to call twice.
  void release();
  // Removes the lock file, while it is still the file this lock holds, and
  // gives the lock up.
  void remove();
  bool held() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace kyt::platform
