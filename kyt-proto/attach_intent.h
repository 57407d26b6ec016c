#pragma once
// How a client joins a hosted session: only watch it, control it unless
// someone else does, or take control from whoever holds it. The same words
// travel in broker subscriptions and in terminal attach requests. Read as
// "viewer", "control" or "take", or as an object with that single key whose
// value is null (inside an attach record also an empty object).
#include <cstdint>

#include "kyt-json/json_record.h"

namespace kyt::proto {

enum class AttachIntent : std::uint8_t { Viewer, Control, Take };

inline auto json_schema(json::For<AttachIntent>) {
  return json::enumeration<AttachIntent>(
      {{AttachIntent::Viewer, "viewer"}, {AttachIntent::Control, "control"}, {AttachIntent::Take, "take"}});
}

}  // namespace kyt::proto
