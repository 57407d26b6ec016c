#pragma once
// Whether a data home accepts the build an install folder holds for its
// daemon: a daemon whose brain would start from a `kyt` that another data
// home put there (another user's, signed by keys this home does not trust)
// stays on the build it runs instead.
#include <filesystem>

namespace kyt::daemon {

// Whether the data home whose releases folder is `releases`, trusting the
// keys in `keys_file`, accepts the build at `exe`: it has the bytes of the
// build at `running` (what its daemon's broker runs), of the release this home's record promoted, or
// of the release this home staged for its trial or promotion; or a staged
// update set of a data home noted in the folder of `exe` signs its digest
// under this home's trusted keys. False when `exe` cannot be read.
bool home_accepts_build(const std::filesystem::path& releases, const std::filesystem::path& keys_file,
                        const std::filesystem::path& exe, const std::filesystem::path& running);

}  // namespace kyt::daemon
