#include "kyt-store/endpoint_turn.h"

#include <sys/stat.h>

#include <cerrno>

#include "kyt-store/data_home_paths.h"

namespace kyt::store {

namespace fs = std::filesystem;

fs::path endpoint_turn_path(std::string_view id) { return ulkery_dir() / ".turns" / std::string(id); }

StoreResult<EndpointTurn> take_endpoint_turn(std::string_view id) {
  const fs::path path = endpoint_turn_path(id);
  // Only the .turns folder is made: a perch tree that is not there stays
  // absent, so a look at an endpoint of an empty home creates nothing.
  if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(StoreError::from_errno(errno, "create " + path.parent_path().string()));
  auto lock = platform::FileLock::acquire(path);
  if (!lock) return std::unexpected(StoreError::from_platform(lock.error()));
  return std::move(*lock);
}

}  // namespace kyt::store
