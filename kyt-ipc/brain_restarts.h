#pragma once
// `brain.restarts` in the data home: written by the broker's brain
// supervisor while its brain keeps ending on its own and being started
// again, removed once a brain stays up; read by `kyt daemon status`. One
// compact JSON object {"broker_pid":P,"count":N,"since_ms":T,"last":"…"}:
// the broker that writes it, the unplanned restarts so far, when the first
// of them happened (Unix milliseconds) and how the last brain ended.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kyt::daemon {

struct BrainRestarts {
  std::uint64_t broker_pid = 0;
  std::uint64_t count = 0;
  std::uint64_t since_ms = 0;
  std::string last;
  bool operator==(const BrainRestarts&) const = default;
};

// `<home>/brain.restarts`.
std::filesystem::path brain_restarts_path_in(const std::filesystem::path& home);

// Replaces the file with `restarts`, or removes it when nullopt; failures
// are ignored.
void write_brain_restarts(const std::filesystem::path& path, const std::optional<BrainRestarts>& restarts);

// The object in the file; nullopt when it is missing, cannot be read or
// lacks a member.
std::optional<BrainRestarts> read_brain_restarts(const std::filesystem::path& path);

}  // namespace kyt::daemon
