#pragma once
// The adapter registry: one folder per registered adapter under the data
// home's adapters folder, holding `record.toml` and, in copy mode, the
// manifest copy and its `strings` folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kyt-proto/program_version.h"
#include "kyt-runtime/adapter_error.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_record.h"
#include "kyt-runtime/runtime_error.h"

namespace kyt::runtime {

// The version of this core, checked against a manifest's min_kyt_core_version.
inline constexpr std::string_view kCoreVersion = proto::kProgramVersion;

// Registers the adapter whose manifest is `source` (a folder holding
// manifest.toml, or the file itself) with kCoreVersion. Returns the new
// record with the manifest as parsed; the record is written last, so a
// failure leaves any earlier registration as it was.
std::expected<LoadedAdapter, AdapterError> register_adapter(const std::filesystem::path& adapters_dir,
                                                            const std::filesystem::path& source,
                                                            std::uint64_t registered_at_ms);

// register_adapter against the core version `core_version`.
std::expected<LoadedAdapter, AdapterError> register_adapter_for_core(const std::filesystem::path& adapters_dir,
                                                                     const std::filesystem::path& source,
                                                                     std::uint64_t registered_at_ms,
                                                                     std::string_view core_version);

// register_adapter for a run that replaces the registration of adapter
// `name` (an update): the record is written only while `name` is still
// registered and active, checked under the registry's lock, so a removal
// that came meanwhile holds (removed_meanwhile otherwise, nothing changed).
std::expected<LoadedAdapter, AdapterError> reregister_adapter(const std::filesystem::path& adapters_dir,
                                                              const std::filesystem::path& source,
                                                              std::uint64_t registered_at_ms, std::string_view name);

// Marks the adapter inactive (nothing is deleted). Returns the manifest's
// [update] uninstall template when the manifest loads and has one.
std::expected<std::optional<std::string>, AdapterError> deregister_adapter(const std::filesystem::path& adapters_dir,
                                                                           std::string_view name);

// The record of `name`: NotRegistered when there is none (or the name is not
// one safe folder name), Io when it cannot be read, CorruptRecord when it
// does not read as a record or names another adapter than its folder.
std::expected<AdapterRecord, AdapterError> read_adapter_record(const std::filesystem::path& adapters_dir,
                                                               std::string_view name);

// Replaces <adapters dir>/<name>/record.toml atomically; the folder must exist.
std::expected<void, AdapterError> write_adapter_record(const std::filesystem::path& adapters_dir,
                                                       const AdapterRecord& record);

// A folder of the adapters folder that holds a record.toml which cannot be read.
struct UnreadableAdapterRecord {
  std::string name;  // the folder's name
  AdapterError error;
};

// Every readable record, active or not, in byte order of name; none when
// the adapters folder is missing, Io ("cannot read <folder>: <OS error>")
// when it cannot be listed. With `unreadable`, each folder whose
// record.toml exists but does not read, or that cannot be looked in, is
// added to it, in the same order.
std::expected<std::vector<AdapterRecord>, AdapterError> list_adapter_records(
    const std::filesystem::path& adapters_dir, std::vector<UnreadableAdapterRecord>* unreadable = nullptr);

// Every active adapter whose manifest loads, in name order, no profile
// applied; Io when the adapters folder cannot be listed. Each broken or
// unreadable one is left out with an "ADAPTER_SKIP:{name} — {error}" line on
// standard error.
std::expected<std::vector<LoadedAdapter>, AdapterError> load_registered_adapters(
    const std::filesystem::path& adapters_dir);

// <adapters dir>/<name>/manifest.toml
std::filesystem::path adapter_manifest_path(const std::filesystem::path& adapters_dir, std::string_view name);

// The folder of repository clones in the adapters folder; never an adapter.
inline constexpr std::string_view kCloneFolderName = "_github";

// The longest adapter name, in bytes: the folder's staging name
// (".<name>.staging-<pid>") must still fit in one file name.
inline constexpr std::size_t kMaxAdapterNameBytes = 200;

// Copies the folder tree `from` into `to` (see copy_tree_confined: private
// copies, symbolic links followed only inside `confine`), replacing files of
// the same name; the text of the first failure.
std::expected<void, RuntimeError> copy_dir_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                               const std::filesystem::path& confine);

}  // namespace kyt::runtime
