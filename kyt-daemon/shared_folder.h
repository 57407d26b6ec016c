#pragma once
// Whether this user may update an install folder: one it cannot write, or
// one that data homes it cannot read (other users') run, is not changed by
// its applies.
#include <filesystem>
#include <optional>
#include <string>

namespace kyt::daemon {

// Why an apply of the data home whose releases folder is `releases` leaves
// the folder of `exe` as it is, or nullopt when it may change it:
// - the folder is not writable by this user: it names the folder and who
//   may update it (its owner, the members of its group when that may write);
// - the folder lists data homes whose records this user cannot read: their
//   ways back and the builds their daemons run are not known, so it names
//   those homes and how such a folder is updated (from root's own login).
std::optional<std::string> shared_folder_refusal(const std::filesystem::path& releases,
                                                 const std::filesystem::path& exe);

}  // namespace kyt::daemon
