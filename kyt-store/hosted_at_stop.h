#pragma once
// The endpoints whose sessions the broker hosted when the daemon last
// stopped, one endpoint id a line in <data home>/hosted-at-stop: written by
// the stop, which ends those sessions, and taken by the next start, which
// brings them back. The perch record alone cannot say so: a hosted program
// may register its endpoint itself (`kyt ready`), which rewrites the record
// as a listener's.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kyt-store/store_error.h"

namespace kyt::store {

// <data home>/hosted-at-stop.
std::filesystem::path hosted_at_stop_path();

// Writes the endpoint ids (empty ones left out) to `file`, replacing it.
StoreResult<void> note_hosted_at_stop(const std::filesystem::path& file, const std::vector<std::string>& endpoints);

// Adds the endpoint ids to those `file` holds (it is made when absent),
// under the file's lock; ids it holds already leave it untouched, its lock
// not waited for.
StoreResult<void> add_hosted_at_stop(const std::filesystem::path& file, const std::vector<std::string>& endpoints);

// The endpoint ids `file` holds, and the file removed, under its lock
// (waited for); none when there is no file or it cannot be read.
std::set<std::string> take_hosted_at_stop(const std::filesystem::path& file);

}  // namespace kyt::store
