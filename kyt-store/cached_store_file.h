#pragma once
// Store files kept in memory and read again only when a file changed
// (platform::FileStamp): for readers that look at the same small files many
// times a second, such as every connection's membership check or every
// served stream's admission. A reading is shared and never changed; a change
// goes through the store's own locked update, and the next get() sees the
// new file.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kyt-platform/file_stamp.h"

namespace kyt::store {

// `N` files read together into one value `S`: when any of them changed,
// all are read again, so a reading never mixes an old file with a new one
// of the same moment.
template <class S, std::size_t N>
class CachedStoreFiles {
 public:
  using Paths = std::array<std::filesystem::path, N>;
  using Loader = std::function<S(const Paths&)>;

  // `load` reads the files (never failing: a missing file gives an empty store).
  CachedStoreFiles(Paths paths, Loader load) : paths_(std::move(paths)), load_(std::move(load)) {}

  const Paths& paths() const { return paths_; }

  // The value as the files now stand: the kept reading while every stamp is
  // unchanged, else a fresh one. The stamps are taken before the read, so a
  // change racing the read only causes one more read later.
  std::shared_ptr<const S> get() {
    std::array<platform::FileStamp, N> now;
    for (std::size_t i = 0; i < N; ++i) now[i] = platform::file_stamp(paths_[i]);
    std::lock_guard lock(mutex_);
    if (!value_ || stamps_ != now) {
      value_ = std::make_shared<const S>(load_(paths_));
      stamps_ = now;
    }
    return value_;
  }

  // The last reading, without looking at the files; null before the first get().
  std::shared_ptr<const S> last() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  Paths paths_;
  Loader load_;
  mutable std::mutex mutex_;
  std::array<platform::FileStamp, N> stamps_{};
  std::shared_ptr<const S> value_;
};

// One store file.
template <class S>
class CachedStoreFile {
 public:
  using Loader = std::function<S(const std::filesystem::path&)>;

  CachedStoreFile(std::filesystem::path path, Loader load)
      : files_({std::move(path)}, [load = std::move(load)](const auto& paths) { return load(paths[0]); }) {}

  const std::filesystem::path& path() const { return files_.paths()[0]; }

  // The store as the file now stands (CachedStoreFiles::get).
  std::shared_ptr<const S> get() { return files_.get(); }

 private:
  CachedStoreFiles<S, 1> files_;
};

}  // namespace kyt::store
