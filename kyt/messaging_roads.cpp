/*
 * Builds, on first use, one shared table of callbacks: four give fixed answers (false, NotHosted,
 * false, 0) and the last is send_remote_op.
 */
#include "kyt/messaging_roads.h"

#include "kyt/remote_road.h"

namespace kyt::cli {

const MessagingRoads& messaging_roads() {
  static const MessagingRoads roads{
      [] { return false; },
      [](std::string_view, std::string_view, std::string_view, bool) { return InjectResult::NotHosted; },
      [](std::string_view) { return false; },
      [](std::string_view) -> std::size_t { return 0; },
      send_remote_op,
  };
  return roads;
}

}  // namespace kyt::cli
