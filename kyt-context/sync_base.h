#pragma once
// What two branches last agreed on, file by file: the versions the sync
// merge measures each side's changes against. With one merge base that is
// the base's file. Merges made at once on both ends leave several bases
// (a criss-cross); they are then merged per file over their own merge
// bases, as git does with a virtual base: a version that one base changed
// since and the others did not is the agreed one, so that an undo made
// afterwards on one side still reads as that side's change.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// Blob contents by object id, shared between the reads of one merge.
using BlobCache = std::map<std::string, std::string>;

// For each of `paths`, the agreed versions (nullopt: the file was absent).
// One version where history settles it; several when the bases changed the
// file in different ways, each of them counting as agreed. Empty (for every
// path) when `bases` is empty: the branches share no history.
using AgreedVersions = std::map<std::string, std::vector<std::optional<std::string>>>;

ContextResult<AgreedVersions> agreed_versions(const ContextStore& store, std::span<const std::string> bases,
                                              const std::set<std::string>& paths, BlobCache& blobs);

}  // namespace kyt::context
