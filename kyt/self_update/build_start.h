#pragma once
// Whether a build starts on this machine at all, before it is put over a
// `kyt` that other data homes run while no trial of this home would roll it
// back: its bytes are written to a file only its owner may run, in the
// install folder (where the build is to run), and run with `--version`, as
// every start of it loads and runs it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyt::cli {

// How the build `bytes` failed to start, run with `--version` from a file
// of its own beside `exe`, named as a swap's temporary file
// ("<name>.tmp.<pid>-<n>", removed after; one a kill left is swept as a
// swap's is): "exited with status 1", "was ended by a signal", "did not end
// within 10s", "could not be written: …" or "could not be started: …". None
// when it ended with status 0 within `bound`.
std::optional<std::string> build_start_failure(const std::filesystem::path& exe, std::string_view bytes,
                                               std::chrono::milliseconds bound);

}  // namespace kyt::cli
