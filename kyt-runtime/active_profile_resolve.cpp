/*
 * Keeps the table that maps a host binary's key to an adapter option, and uses it to pick the
 * adapter for a calling harness. Setting, clearing and dropping pointers take the lock first, then
 * read, change and replace the whole file, so two processes can't lose each other's entries.
 * Resolution takes no lock and writes nothing: it lists the harness adapters that host the binary,
 * prefers a pointer that still holds, and otherwise takes the newest registration. Both sides of a
 * binary comparison go through the same key folding.
 */
#include "kyt-runtime/active_profile_resolve.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <utf8proc.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/process_facts.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/adapter_registry.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

// Serialises read-change-write of the pointer file between processes. No
// lock is taken when the adapters folder does not exist (nothing to change);
// a lock that cannot be taken fails, naming the lock file, so no change is
// ever made unlocked.
std::expected<std::optional<platform::FileLock>, std::string> lock_pointers(const fs::path& adapters_dir) {
  std::error_code ec;
  // An empty optional inside a successful result means "go on without a lock"; callers test only
  // the outer expected. A folder that can't be examined also counts as absent, because the error
  // code is not looked at.
  if (!fs::is_directory(adapters_dir, ec)) return std::optional<platform::FileLock>();
  auto lock = platform::FileLock::acquire(adapters_dir / kActiveProfilesLockName);
  if (!lock) {
    return std::unexpected(
        fmt::format("the active-profile pointers cannot be locked: {}", proto::utf8_lossy(lock.error().message())));
  }
  return std::optional<platform::FileLock>(std::move(*lock));
}

// The pointers, or the reason the file exists but does not read.
std::expected<ActiveProfiles, RuntimeError> read_pointer_file(const fs::path& adapters_dir) {
  const fs::path path = active_profiles_path(adapters_dir);
  // A missing file is an empty table, not a fault, so the first activation can start from nothing.
  if (!path_exists(path)) return ActiveProfiles{};
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error().text);
  auto profiles = read_active_profiles(std::string_view(*text));
  if (!profiles) return std::unexpected(profiles.error().to_string());
  return std::move(*profiles);
}

// Moves a damaged pointer file to the first free "<file>.damaged[-N]" name so
// it is kept for the user; the new name, or the error.
std::expected<fs::path, RuntimeError> move_aside(const fs::path& path) {
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = path;
    // The names tried are ".damaged", then ".damaged-1" up to ".damaged-999".
    aside += n == 0 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
    // A taken name is skipped because rename would replace an earlier damaged copy on POSIX
    // systems.
    if (path_exists(aside)) continue;
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec.value()));
    return aside;
  }
  return std::unexpected(std::string("no free name to move it aside"));
}

// Removes the entries `drop` selects and writes the file when any went;
// returns their keys in key order.
template <class Drop>
std::vector<std::string> remove_pointers(const fs::path& adapters_dir, Drop drop) {
  // Held until the function returns, so the read, the erasures and the write form one step for
  // other processes that take the lock.
  const auto lock = lock_pointers(adapters_dir);
  std::vector<std::string> removed;
  if (!lock) {
    notice(fmt::format("ACTIVE_PROFILES_KEPT: {}; the pointers were left as they are", lock.error()));
    return removed;
  }
  auto profiles = read_pointer_file(adapters_dir);
  if (!profiles) return removed;  // a damaged file is left alone
  for (auto it = profiles->begin(); it != profiles->end();) {
    if (drop(it->first, it->second)) {
      // The key is copied before the erase, which destroys the entry that `it` refers to.
      removed.push_back(it->first);
      it = profiles->erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) (void)write_active_profiles(adapters_dir, *profiles);
  return removed;
}

// `key` must already be folded by host_binary_key; only the manifest's names are folded here, so a
// declared "Agent.exe" matches "agent" but never a raw "Agent.exe".
bool hosts_key(const Manifest& manifest, std::string_view key) {
  const auto& bins = manifest.adapter.host_binaries;
  return std::any_of(bins.begin(), bins.end(), [&](const std::string& b) { return host_binary_key(b) == key; });
}

}  // namespace

std::string ActivePointerError::to_string() const {
  if (no_host_binaries) {
    return fmt::format("adapter '{}' declares no [adapter] host_binaries — nothing to set active for", adapter);
  }
  return error.to_string();
}

std::string ResolveError::to_string() const {
  if (kind == Kind::no_binary) {
    return fmt::format("could not resolve the harness binary for parent pid {}; pass --adapter <name[:profile]>", pid);
  }
  return fmt::format(
      "no registered adapter hosts '{}'; register one (and `kyt adapter use <adapter>`) or pass --adapter "
      "<name[:profile]>",
      binary);
}

// Lower-cases one code point at a time and copies bytes that are not valid UTF-8 unchanged, so no
// input is refused. The cut comes at the first dot, not the last: "tool.v2.exe" gives "tool", and
// a name that starts with a dot gives an empty key. Without a dot, find returns npos and the whole
// name stays.
std::string host_binary_key(std::string_view binary) {
  std::string lower;
  std::size_t at = 0;
  while (at < binary.size()) {
    const proto::Utf8Step step = proto::utf8_decode_step(binary.substr(at));
    if (step.valid) {
      // Four bytes hold the longest UTF-8 form of a code point.
      utf8proc_uint8_t buf[4];
      const auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(step.cp)), buf);
      lower.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    } else {
      lower.append(binary.substr(at, step.len));
    }
    at += step.len;
  }
  return lower.substr(0, lower.find('.'));
}

fs::path active_profiles_path(const fs::path& adapters_dir) { return adapters_dir / kActiveProfilesFileName; }

ActiveProfiles read_active_profiles(const fs::path& adapters_dir) {
  auto profiles = read_pointer_file(adapters_dir);
  return profiles ? std::move(*profiles) : ActiveProfiles{};
}

std::expected<void, RuntimeError> write_active_profiles(const fs::path& adapters_dir, const ActiveProfiles& profiles) {
  auto written = platform::replace_file(active_profiles_path(adapters_dir), active_profiles_to_toml(profiles));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<std::vector<std::string>, ActivePointerError> set_active_profile(const fs::path& adapters_dir,
                                                                               std::string_view option) {
  // Loading comes before the lock and any change, so an unknown adapter or profile leaves the
  // pointer file untouched.
  auto loaded = load_adapter(adapters_dir, option);
  if (!loaded) return std::unexpected(ActivePointerError{false, {}, std::move(loaded.error())});
  const auto& bins = loaded->manifest.adapter.host_binaries;
  if (bins.empty()) {
    return std::unexpected(ActivePointerError{true, split_adapter_spec(option).first, {}});
  }
  const auto lock = lock_pointers(adapters_dir);
  if (!lock) return std::unexpected(ActivePointerError{false, {}, AdapterError::io(lock.error())});
  auto profiles = read_pointer_file(adapters_dir);
  if (!profiles) {
    // Never overwrite a pointer file that does not read: keep it aside.
    const fs::path path = active_profiles_path(adapters_dir);
    // Must succeed before the write further down, which replaces whatever stands at this path.
    auto aside = move_aside(path);
    if (!aside) {
      return std::unexpected(ActivePointerError{
          false,
          {},
          AdapterError::io(fmt::format("{} does not read ({}) and could not be moved aside: {}",
                                       proto::utf8_lossy(path.native()), profiles.error().message(), aside.error().message()))});
    }
    notice(fmt::format("ACTIVE_PROFILES_DAMAGED: {} did not read ({}); moved aside to {}",
                       proto::utf8_lossy(path.native()), profiles.error().message(), proto::utf8_lossy(aside->native())));
    // Comes after the notice, since assigning a value discards the error that the notice prints.
    profiles = ActiveProfiles{};
  }
  std::vector<std::string> keys;
  for (const std::string& bin : bins) {
    // Different spellings can fold to one key: "Agent.exe", "agent", "beta" return three keys but
    // store two entries. The map takes its copy of the key before the key is moved into the
    // result.
    std::string key = host_binary_key(bin);
    (*profiles)[key] = std::string(option);
    keys.push_back(std::move(key));
  }
  if (auto written = write_active_profiles(adapters_dir, *profiles); !written) {
    return std::unexpected(ActivePointerError{false, {}, AdapterError::io(written.error().message())});
  }
  return keys;
}

// The target is tried in two ways: folded as a binary key, and as written for the adapter name.
// "My-Harness" therefore finds a binary key "my-harness" but not the adapter "my-harness", whose
// name is compared with case.
std::vector<std::string> clear_active_profile(const fs::path& adapters_dir, std::string_view target) {
  const std::string key = host_binary_key(target);
  return remove_pointers(adapters_dir, [&](const std::string& k, const std::string& option) {
    return k == key || spec_names_adapter(option, target);
  });
}

// Looks at the option alone, so a pointer whose binary key happens to equal `name` stays when it
// selects another adapter.
std::vector<std::string> drop_adapter_pointers(const fs::path& adapters_dir, std::string_view name) {
  return remove_pointers(
      adapters_dir, [&](const std::string&, const std::string& option) { return spec_names_adapter(option, name); });
}

std::expected<std::string, ResolveError> resolve_active_adapter(const fs::path& adapters_dir, std::uint32_t pid) {
  const auto image = platform::process_image_name(pid);
  if (!image) return std::unexpected(ResolveError{ResolveError::Kind::no_binary, pid, {}});
  return resolve_harness_binary(adapters_dir, *image);
}

std::expected<std::string, ResolveError> resolve_harness_binary(const fs::path& adapters_dir, std::string_view binary) {
  const std::string key = host_binary_key(binary);
  // These point into `loaded`, which must stay alive and unchanged until the final choice is made.
  std::vector<const LoadedAdapter*> candidates;
  // Adapters that cannot be read host nothing that can be told.
  const std::vector<LoadedAdapter> loaded = load_registered_adapters(adapters_dir).value_or(std::vector<LoadedAdapter>{});
  for (const LoadedAdapter& a : loaded) {
    if (a.record.kind == AdapterKind::harness && hosts_key(a.manifest, key)) candidates.push_back(&a);
  }
  // Checked before the pointers, so a pointer can't select anything for a binary that no
  // registered harness hosts. It also guarantees that the choice at the end has at least one
  // candidate.
  if (candidates.empty()) return std::unexpected(ResolveError{ResolveError::Kind::no_host, 0, std::string(binary)});

  const ActiveProfiles pointers = read_active_profiles(adapters_dir);
  if (const auto pointer = pointers.find(key); pointer != pointers.end()) {
    // Loaded afresh with its profile, because the adapter or profile may have changed or gone
    // since the pointer was set.
    auto target = load_adapter(adapters_dir, pointer->second);
    if (target && target->record.kind == AdapterKind::harness && hosts_key(target->manifest, key)) {
      return pointer->second;
    }
    notice(fmt::format(
        "ACTIVE_PROFILE_STALE: pointer '{} = {}' no longer resolves; falling back to the freshest registered adapter",
        pointer->first, pointer->second));
  }
  // The comparison puts the later registration first, so the minimum is the newest: 200 wins over
  // 100. Equal times fall back to the smaller name, which keeps the result independent of load
  // order. The result is the bare adapter name, without a profile.
  const LoadedAdapter* freshest =
      *std::min_element(candidates.begin(), candidates.end(), [](const LoadedAdapter* a, const LoadedAdapter* b) {
        if (a->record.registered_at_ms != b->record.registered_at_ms) {
          return a->record.registered_at_ms > b->record.registered_at_ms;
        }
        return a->record.name < b->record.name;
      });
  return freshest->record.name;
}

}  // namespace kyt::runtime
