#include "kyt/messaging_roads.h"

namespace kyt::cli {

const MessagingRoads& messaging_roads() {
  static const MessagingRoads roads{
      [] { return false; },
      [](std::string_view, std::string_view, std::string_view, bool) { return InjectResult::NotHosted; },
      [](std::string_view) { return false; },
      [](std::string_view) -> std::size_t { return 0; },
      [](std::string_view, std::string_view, std::string_view) { return RemoteOutcome{}; },
  };
  return roads;
}

}  // namespace kyt::cli
