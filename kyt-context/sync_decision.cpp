#include "kyt-context/sync_decision.h"

#include <algorithm>

#include "kyt-store/route_header.h"

namespace kyt::context {

namespace {

store::RouteVector file_vector(std::optional<std::string_view> text) {
  auto header = text ? store::parse_route_header(*text) : std::nullopt;
  return header ? header->vector : store::RouteVector{};
}

// The version is one of the merge bases' versions: its side has not
// changed the file since the branches last agreed.
bool agreed(std::optional<std::string_view> version, std::span<const std::optional<std::string_view>> bases) {
  return std::ranges::find(bases, version) != bases.end();
}

}  // namespace

FileMove decide_file(const FileSides& s) {
  if (s.ours == s.theirs) return FileMove::Nothing;
  if (!s.bases.empty()) {
    // A removal is a change like any other: the file removed here while the
    // peer left it as agreed stays removed.
    const bool ours_changed = !agreed(s.ours, s.bases);
    const bool theirs_changed = !agreed(s.theirs, s.bases);
    if (theirs_changed && !ours_changed) return FileMove::TakeTheirs;
    if (ours_changed && !theirs_changed) return FileMove::KeepOurs;
    // Removed on one side, edited on the other: the edit stays on both
    // ends, and there is no text to file as a copy.
    if (!s.theirs) return FileMove::KeepOurs;
  }
  if (!s.ours) return FileMove::TakeTheirs;
  switch (store::compare_route_vectors(file_vector(s.theirs), file_vector(s.ours))) {
    case store::VectorOrder::ANewer:
      return FileMove::TakeTheirs;
    case store::VectorOrder::BNewer:
      return FileMove::KeepOurs;
    case store::VectorOrder::Equal:
    case store::VectorOrder::Concurrent:
      break;
  }
  if (!s.copy_of_theirs_here) return FileMove::Conflict;
  // This conflict was recorded here at an earlier pull: ours stays, unless
  // the peer recorded the same conflict the other way round and the two
  // ends settle on its version.
  if (s.copy_of_ours_there && s.theirs && *s.theirs < *s.ours) return FileMove::TakeTheirs;
  return FileMove::KeepOurs;
}

}  // namespace kyt::context
