#include "kyt-runtime/adapter_registry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/file_lock.h"
#include "kyt-platform/folder_access.h"
#include "kyt-runtime/active_profile_resolve.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/adapter_tree_copy.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/session_roles.h"
#include "kyt-runtime/string_files.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

fs::path record_path(const fs::path& adapters_dir, std::string_view name) {
  return adapters_dir / std::string(name) / "record.toml";
}

// The folder that holds the manifest file, made absolute so the record stays
// right whatever folder a later command runs in.
fs::path source_root_of(const fs::path& manifest_path) {
  fs::path root = manifest_path.parent_path();
  if (root.empty()) root = ".";
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) return root;
  absolute = absolute.lexically_normal();
  // "dir/." normalises to "dir/"; keep the folder name without a trailing '/'.
  if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();
  return absolute;
}

// Checks the pointers of `[strings]` and of every shipped profile's `strings`
// table against the source's strings folder.
std::optional<std::string> check_manifest_pointers(const Manifest& m, const fs::path& strings_base) {
  const TomlValue::Table strings(m.strings.begin(), m.strings.end());
  if (auto problem = check_string_pointers(strings, strings_base)) return problem;
  for (const auto& [name, overlay] : m.profiles) {
    if (!overlay.is_table()) continue;
    const auto found = overlay.as_table().find("strings");
    if (found == overlay.as_table().end() || !found->second.is_table()) continue;
    if (auto problem = check_string_pointers(found->second.as_table(), strings_base)) return problem;
  }
  return std::nullopt;
}

// Why `name` cannot name an adapter folder, or nothing. The folder must be
// one component inside the adapters folder, not the clone folder nor the
// pointer file, and the name is printed to terminals, so it holds no
// control characters.
std::optional<std::string> adapter_name_refusal(std::string_view name) {
  if (proto::has_control_chars(name)) {
    return fmt::format("adapter.name '{}' must not contain control characters", proto::terminal_escaped(name));
  }
  if (!is_safe_path_component(name)) {
    return fmt::format("adapter.name '{}' must be a single folder name (no '/', '\\', '.' or '..')", name);
  }
  if (name == kCloneFolderName) {
    return fmt::format("adapter.name '{}' is reserved for the folder of repository clones", name);
  }
  if (name == kActiveProfilesFileName) {
    return fmt::format("adapter.name '{}' is reserved for the file of active-profile pointers", name);
  }
  if (name == kActiveProfilesLockName) {
    return fmt::format("adapter.name '{}' is reserved for the lock file of the active-profile pointers", name);
  }
  if (name.size() > kMaxAdapterNameBytes) {
    return fmt::format("adapter.name is too long: {} bytes, and an adapter name may hold at most {}", name.size(),
                       kMaxAdapterNameBytes);
  }
  return std::nullopt;
}

std::expected<void, AdapterError> write_record_file(const fs::path& file, const AdapterRecord& record) {
  auto text = adapter_record_to_toml(record);
  if (!text) {
    return std::unexpected(
        AdapterError::make(AdapterError::Kind::corrupt_record, fmt::format("{}: {}", record.name, text.error().message())));
  }
  if (auto written = platform::replace_file(file, *text); !written) {
    return std::unexpected(AdapterError::io(written.error().message()));
  }
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Puts the manifest copy, the strings copy (copy mode) and the record of a
// registration in place. Everything is first made in a staging folder beside
// the adapter folder: a new adapter folder then appears whole by one rename,
// and an existing one receives the staged files with its record last. Any
// failure before that leaves no adapter folder behind and an existing one
// untouched. The source's strings are checked even in pointer mode, where
// they are read in place later.
std::expected<void, AdapterError> place_adapter_files(const fs::path& adapters_dir, const AdapterRecord& record,
                                                      std::string_view manifest_text, const fs::path& root) {
  const bool pointer = record.mode == RecordMode::pointer;
  const fs::path folder = adapters_dir / record.name;
  const fs::path source_strings = root / "strings";
  std::error_code ec;
  const bool strings_to_copy =
      fs::is_directory(source_strings, ec) && !fs::equivalent(source_strings, folder / "strings", ec);
  if (auto made = platform::create_private_dir_all(adapters_dir); !made) {
    return std::unexpected(AdapterError::io(made.error().message()));
  }
  const fs::path staging = adapters_dir / fmt::format(".{}.staging-{}", record.name, ::getpid());
  remove_quietly(staging);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{staging};
  if (auto made = platform::create_private_dir_all(staging); !made) {
    return std::unexpected(AdapterError::io(made.error().message()));
  }
  if (strings_to_copy) {
    // Pointer mode copies into the staging folder only to check the tree.
    if (auto copied = copy_dir_tree(source_strings, staging / "strings", root); !copied) {
      return std::unexpected(AdapterError::io(copied.error().message()));
    }
  }
  if (pointer) remove_quietly(staging / "strings");
  if (!pointer) {
    if (auto written = platform::replace_file(staging / "manifest.toml", manifest_text); !written) {
      return std::unexpected(AdapterError::io(written.error().message()));
    }
  }
  if (auto written = write_record_file(staging / "record.toml", record); !written) return written;
  if (!fs::exists(folder, ec)) {
    std::error_code renamed;
    fs::rename(staging, folder, renamed);
    if (!renamed) return {};
    // Another registration of the name may have made the folder meanwhile.
    if (!fs::exists(folder, ec)) return std::unexpected(AdapterError::io(platform::os_error_text(renamed.value())));
  }
  if (!pointer) {
    if (strings_to_copy) {
      if (auto moved = move_tree_into(staging / "strings", folder / "strings"); !moved) {
        return std::unexpected(AdapterError::io(moved.error().message()));
      }
    }
    fs::rename(staging / "manifest.toml", folder / "manifest.toml", ec);
    if (ec) return std::unexpected(AdapterError::io(platform::os_error_text(ec.value())));
  }
  fs::rename(staging / "record.toml", folder / "record.toml", ec);
  if (ec) return std::unexpected(AdapterError::io(platform::os_error_text(ec.value())));
  return {};
}

// The registry's lock (a lock on the adapters folder itself): records are
// written one run at a time, so a run that read a record writes it back
// before another run's write, never over it. Waits for it; made first
// when `make` is set, else a missing folder gives nullopt.
std::expected<std::optional<platform::FileLock>, AdapterError> lock_registry(const fs::path& adapters_dir, bool make) {
  if (make) {
    if (auto made = platform::create_private_dir_all(adapters_dir); !made)
      return std::unexpected(AdapterError::io(made.error().message()));
  }
  auto lock = platform::FileLock::acquire_folder(adapters_dir);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (!make && lock.error().os_error == ENOENT) return std::optional<platform::FileLock>();
  return std::unexpected(AdapterError::io(fmt::format("lock {}: {}", proto::utf8_lossy(adapters_dir.native()),
                                                      lock.error().message())));
}

// register_adapter_for_core; with `replacing`, only while that adapter is
// registered and active.
std::expected<LoadedAdapter, AdapterError> register_checked(const fs::path& adapters_dir, const fs::path& source,
                                                            std::uint64_t registered_at_ms,
                                                            std::string_view core_version,
                                                            std::optional<std::string_view> replacing) {
  std::error_code ec;
  const bool folder = fs::is_directory(source, ec);
  const fs::path manifest_path = folder ? source / "manifest.toml" : source;
  auto text = read_manifest_file(manifest_path);
  if (!text) {
    // The source is named: the bare OS error would not say which path.
    const FileReadError& e = text.error();
    const std::string shown = proto::utf8_lossy(manifest_path.native());
    std::string why = e.text;
    if (folder && e.not_found())
      why = fmt::format("folder {} holds no manifest.toml", proto::utf8_lossy(source.native()));
    else if (e.os_error != 0)
      why = fmt::format("manifest {}: {}", shown, e.text);
    return std::unexpected(AdapterError::io(std::move(why), e.not_found()));
  }
  auto parsed = parse_manifest(*text);
  if (!parsed) return std::unexpected(AdapterError::bad(std::move(parsed.error())));
  Manifest& manifest = *parsed;
  const std::string& name = manifest.adapter.name;
  // The name becomes a folder of the adapters folder: it must be one
  // component that stays inside it.
  if (auto refused = adapter_name_refusal(name)) {
    return std::unexpected(AdapterError::bad(ManifestError::invalid(*refused)));
  }
  if (!version_at_least(core_version, manifest.adapter.min_kyt_core_version)) {
    return std::unexpected(
        AdapterError::core_too_old_for(name, manifest.adapter.min_kyt_core_version, std::string(core_version)));
  }
  if (manifest.message_idle_translation_binary && manifest.message_idle_translation_binary->path) {
    notice(fmt::format(
        "MANIFEST_DEPRECATION:{}: [message-idle-translation-binary].path is deprecated — use `command` (program + "
        "args, with {{adapter_dir}} substitution)",
        name));
  }
  const bool pointer = manifest.update && (manifest.update->avenue == UpdateAvenue::delegated ||
                                           manifest.update->avenue == UpdateAvenue::gh_release);
  const fs::path root = source_root_of(manifest_path);
  const fs::path source_strings = root / "strings";
  if (auto problem = check_manifest_pointers(manifest, source_strings)) {
    return std::unexpected(AdapterError::make(AdapterError::Kind::invalid_strings_pointer, *problem));
  }
  if (auto checked = validate_session_templates(manifest); !checked) {
    return std::unexpected(AdapterError::bad(std::move(checked.error())));
  }

  AdapterRecord record;
  record.name = name;
  record.kind = manifest.adapter.kind;
  record.mode = pointer ? RecordMode::pointer : RecordMode::copy;
  record.source_dir = proto::utf8_lossy(root.native());
  record.registered_at_ms = registered_at_ms;
  record.active = true;

  auto lock = lock_registry(adapters_dir, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (replacing) {
    auto current = read_adapter_record(adapters_dir, *replacing);
    if (!current && current.error().kind != AdapterError::Kind::not_registered)
      return std::unexpected(std::move(current.error()));
    if (!current || !current->active)
      return std::unexpected(AdapterError::make(AdapterError::Kind::removed_meanwhile, std::string(*replacing)));
  }
  if (auto placed = place_adapter_files(adapters_dir, record, *text, root); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return LoadedAdapter{std::move(record), std::move(manifest)};
}

}  // namespace

std::expected<LoadedAdapter, AdapterError> register_adapter(const fs::path& adapters_dir, const fs::path& source,
                                                            std::uint64_t registered_at_ms) {
  return register_checked(adapters_dir, source, registered_at_ms, kCoreVersion, std::nullopt);
}

std::expected<LoadedAdapter, AdapterError> register_adapter_for_core(const fs::path& adapters_dir,
                                                                     const fs::path& source,
                                                                     std::uint64_t registered_at_ms,
                                                                     std::string_view core_version) {
  return register_checked(adapters_dir, source, registered_at_ms, core_version, std::nullopt);
}

std::expected<LoadedAdapter, AdapterError> reregister_adapter(const fs::path& adapters_dir, const fs::path& source,
                                                              std::uint64_t registered_at_ms, std::string_view name) {
  return register_checked(adapters_dir, source, registered_at_ms, kCoreVersion, name);
}

std::expected<std::optional<std::string>, AdapterError> deregister_adapter(const fs::path& adapters_dir,
                                                                           std::string_view name) {
  auto lock = lock_registry(adapters_dir, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto record = read_adapter_record(adapters_dir, name);
  if (!record) return std::unexpected(std::move(record.error()));
  record->active = false;
  if (auto written = write_adapter_record(adapters_dir, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  lock->reset();
  auto manifest = load_manifest(adapters_dir, *record);
  if (!manifest || !manifest->update) return std::optional<std::string>{};
  return manifest->update->uninstall;
}

std::expected<AdapterRecord, AdapterError> read_adapter_record(const fs::path& adapters_dir, std::string_view name) {
  const auto not_registered = [&] {
    return std::unexpected(AdapterError::make(AdapterError::Kind::not_registered, std::string(name)));
  };
  if (!is_safe_path_component(name)) return not_registered();
  const fs::path path = record_path(adapters_dir, name);
  // Only a record that is not there is no registration: one that cannot be
  // looked at is said as such.
  if (auto closed = platform::unreadable_folder_on_way(adapters_dir, path.parent_path()))
    return std::unexpected(AdapterError::io(std::move(*closed)));
  if (!path_exists(path)) return not_registered();
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(AdapterError::io(text.error().text, text.error().not_found()));
  auto record = AdapterRecord::read(*text);
  // A record that names another adapter than its folder would send later
  // writes of that record elsewhere: it counts as corrupt.
  if (!record || record->name != name) {
    return std::unexpected(AdapterError::make(AdapterError::Kind::corrupt_record, std::string(name)));
  }
  return std::move(*record);
}

std::expected<void, AdapterError> write_adapter_record(const fs::path& adapters_dir, const AdapterRecord& record) {
  if (!is_safe_path_component(record.name)) {
    return std::unexpected(AdapterError::make(AdapterError::Kind::corrupt_record,
                                              fmt::format("{}: not a single folder name", record.name)));
  }
  return write_record_file(record_path(adapters_dir, record.name), record);
}

std::expected<std::vector<AdapterRecord>, AdapterError> list_adapter_records(
    const fs::path& adapters_dir, std::vector<UnreadableAdapterRecord>* unreadable) {
  std::vector<AdapterRecord> records;
  std::vector<UnreadableAdapterRecord> failed;
  auto entries = platform::list_folder(adapters_dir);
  if (!entries) return std::unexpected(AdapterError::io(std::move(entries.error())));
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = proto::utf8_lossy(entry.path().filename().native());
    auto record = read_adapter_record(adapters_dir, name);
    if (record) {
      records.push_back(std::move(*record));
    } else if (record.error().kind != AdapterError::Kind::not_registered) {
      // A folder without a record is no adapter; one whose record does not
      // read is a registration that is there but cannot be used.
      failed.push_back({name, std::move(record.error())});
    }
  }
  std::sort(records.begin(), records.end(),
            [](const AdapterRecord& a, const AdapterRecord& b) { return a.name < b.name; });
  if (unreadable) {
    std::sort(failed.begin(), failed.end(),
              [](const UnreadableAdapterRecord& a, const UnreadableAdapterRecord& b) { return a.name < b.name; });
    *unreadable = std::move(failed);
  }
  return records;
}

std::expected<std::vector<LoadedAdapter>, AdapterError> load_registered_adapters(const fs::path& adapters_dir) {
  std::vector<UnreadableAdapterRecord> unreadable;
  auto records = list_adapter_records(adapters_dir, &unreadable);
  if (!records) return std::unexpected(std::move(records.error()));
  // A registration that cannot be read is named, never passed over.
  for (const UnreadableAdapterRecord& u : unreadable)
    notice(fmt::format("ADAPTER_SKIP:{} — {}", proto::terminal_safe_line(u.name),
                       proto::terminal_safe(u.error.to_string())));
  std::vector<LoadedAdapter> loaded;
  for (AdapterRecord& record : *records) {
    if (!record.active) continue;
    auto manifest = load_manifest(adapters_dir, record);
    if (!manifest) {
      notice(fmt::format("ADAPTER_SKIP:{} — {}", proto::terminal_safe_line(record.name),
                         proto::terminal_safe(manifest.error().to_string())));
      continue;
    }
    loaded.push_back(LoadedAdapter{std::move(record), std::move(*manifest)});
  }
  return loaded;
}

fs::path adapter_manifest_path(const fs::path& adapters_dir, std::string_view name) {
  return adapters_dir / std::string(name) / "manifest.toml";
}

std::expected<void, RuntimeError> copy_dir_tree(const fs::path& from, const fs::path& to, const fs::path& confine) {
  return copy_tree_confined(from, to, confine);
}

}  // namespace kyt::runtime
