#pragma once
// A store file kept in memory and read again only when the file changed
// (platform::FileStamp): for readers that look at the same small file many
// times a second, such as every connection's membership check. A reading is
// shared and never changed; a change goes through the store's own locked
// update, and the next get() sees the new file.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kyt-platform/file_stamp.h"

namespace kyt::store {

template <class S>
class CachedStoreFile {
 public:
  using Loader = std::function<S(const std::filesystem::path&)>;

  // `load` reads the file (never failing: a missing file gives an empty store).
  CachedStoreFile(std::filesystem::path path, Loader load) : path_(std::move(path)), load_(std::move(load)) {}

  const std::filesystem::path& path() const { return path_; }

  // The store as the file now stands: the kept reading while the file's
  // stamp is unchanged, else a fresh one. The stamp is taken before the
  // read, so a change racing the read only causes one more read later.
  std::shared_ptr<const S> get() {
    const platform::FileStamp now = platform::file_stamp(path_);
    std::lock_guard lock(mutex_);
    if (!value_ || stamp_ != now) {
      value_ = std::make_shared<const S>(load_(path_));
      stamp_ = now;
    }
    return value_;
  }

 private:
  std::filesystem::path path_;
  Loader load_;
  std::mutex mutex_;
  platform::FileStamp stamp_;
  std::shared_ptr<const S> value_;
};

}  // namespace kyt::store
