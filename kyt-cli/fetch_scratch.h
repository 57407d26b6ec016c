#pragma once
// The scratch files `kyt update fetch` downloads artifacts into, in the
// private releases folder: ".fetch-<artifact>-<pid>.part", named after the
// fetching process so that concurrent fetches never share one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kyt::cli {

// The scratch file process `pid` downloads `artifact` into.
std::filesystem::path fetch_scratch_path(const std::filesystem::path& releases, std::string_view artifact,
                                         std::uint32_t pid);

// A scratch file untouched this long is abandoned even when a process with
// its owner's id runs (the id has been reused): a fetch writes as data
// arrives.
inline constexpr std::chrono::hours kFetchScratchIdle{24};

// Removes the scratch files an earlier fetch left behind when it was killed
// midway: those whose owner no longer runs (or is `own_pid`, which has not
// started writing yet), and those untouched for kFetchScratchIdle. A file of
// a fetch that is still running is kept; only regular files with the scratch
// name are looked at. Returns the files removed.
std::vector<std::filesystem::path> sweep_fetch_scratch(const std::filesystem::path& releases, std::uint32_t own_pid,
                                                       std::filesystem::file_time_type now);

}  // namespace kyt::cli
