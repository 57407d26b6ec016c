#pragma once
// Active-profile pointers (<adapters dir>/active-profiles.toml: host binary
// key -> adapter option) and the resolution of a calling harness process to
// the adapter option it binds to.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/active_profiles.h"
#include "kyt-runtime/adapter_error.h"
#include "kyt-runtime/runtime_error.h"

namespace kyt::runtime {

// The error of setting a pointer: an AdapterError, or an adapter that
// declares no host binaries.
struct ActivePointerError {
  bool no_host_binaries = false;
  std::string adapter;  // no_host_binaries: the adapter name
  AdapterError error;   // otherwise

  // The AdapterError's text, or "adapter '{}' declares no [adapter]
  // host_binaries — nothing to set active for".
  std::string to_string() const;
};

// The error of harness resolution.
struct ResolveError {
  enum class Kind { no_binary, no_host };
  Kind kind = Kind::no_binary;
  std::uint32_t pid = 0;  // no_binary
  std::string binary;     // no_host: the binary name as received

  std::string to_string() const;
};

// The key of a binary name: lower-cased, cut before its first '.'
// ("Agent.EXE" -> "agent").
std::string host_binary_key(std::string_view binary);

// The name of the pointer file in the adapters folder; never an adapter.
inline constexpr std::string_view kActiveProfilesFileName = "active-profiles.toml";
// The lock file that serialises changes of the pointer file; never an adapter.
inline constexpr std::string_view kActiveProfilesLockName = ".active-profiles.lock";

// <adapters dir>/active-profiles.toml
std::filesystem::path active_profiles_path(const std::filesystem::path& adapters_dir);

// The pointers; empty when the file is missing, unreadable or damaged.
ActiveProfiles read_active_profiles(const std::filesystem::path& adapters_dir);

// Replaces the pointer file with `profiles`; the io error's text on failure.
std::expected<void, RuntimeError> write_active_profiles(const std::filesystem::path& adapters_dir,
                                                       const ActiveProfiles& profiles);

// Points every host binary that the option's adapter declares (profile
// applied) at the option; returns the keys in declared order. A damaged
// pointer file is moved aside (and reported) rather than overwritten.
std::expected<std::vector<std::string>, ActivePointerError> set_active_profile(
    const std::filesystem::path& adapters_dir, std::string_view option);

// Removes the pointers keyed by host_binary_key(target) or whose option names
// the adapter `target`; returns the removed keys in key order. Never fails:
// when the pointers cannot be locked nothing changes, and an
// ACTIVE_PROFILES_KEPT line on standard error says why.
std::vector<std::string> clear_active_profile(const std::filesystem::path& adapters_dir, std::string_view target);

// Removes the pointers whose option names the adapter `name`; returns the
// removed keys in key order. Never fails (as clear_active_profile).
std::vector<std::string> drop_adapter_pointers(const std::filesystem::path& adapters_dir, std::string_view name);

// The adapter option for the harness running as process `pid`, from its
// executable's file name (see resolve_harness_binary).
std::expected<std::string, ResolveError> resolve_active_adapter(const std::filesystem::path& adapters_dir,
                                                                std::uint32_t pid);

// The adapter option for a harness binary: its pointer when that still loads
// as a harness hosting the binary, else the most recently registered harness
// adapter that hosts it (an ACTIVE_PROFILE_STALE line reports a pointer that
// no longer holds). NoHost when no registered harness adapter hosts it.
std::expected<std::string, ResolveError> resolve_harness_binary(const std::filesystem::path& adapters_dir,
                                                                std::string_view binary);

}  // namespace kyt::runtime
