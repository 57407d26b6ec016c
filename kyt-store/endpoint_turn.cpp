#include "kyt-store/home_door.h"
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
  if (auto made = make_new_home_folder(path.parent_path()); !made) return std::unexpected(made.error());
  // The lock file is opened by its name: never through a link in the way.
  if (auto reached = check_home_path(path); !reached) return std::unexpected(reached.error());
  auto lock = platform::FileLock::acquire(path);
  if (!lock) return std::unexpected(StoreError::from_platform(lock.error()));
  return std::move(*lock);
}

}  // namespace kyt::store
