#pragma once
// Reading and writing a perch's info.json: the retrying reader, the perch
// lock (.info.lock) and the field setters, each a read-modify-write under
// that lock so two writers in any processes never lose each other's change.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt-platform/file_lock.h"
#include "kyt-store/perch_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// Holds the perch lock until destroyed.
using InfoLock = platform::FileLock;

// Reads <perch>/info.json and decodes it; up to 5 attempts back to back
// (a writer may be replacing the file). nullopt when all fail.
std::optional<InfoJson> read_info_json(const std::filesystem::path& perch);

// True when <perch>/info.json is there and can be read but does not decode
// as a record: a damaged endpoint, listed by name, never live and not
// advertised. A record that cannot be read is not damaged (see
// unreadable_perch).
bool info_json_damaged(const std::filesystem::path& perch);

// The line naming the perch folder `perch` when it (or a folder above it
// in the data home) is a link, or cannot be read; nullopt when it is a
// real folder or absent. What would be read or written in it is not.
std::optional<std::string> perch_folder_refusal(const std::filesystem::path& perch);

// "cannot read <path>: <OS error>" when the perch of `id` cannot be looked
// at by this process: a folder on the way from the data home down to it
// cannot be opened, or its info.json is there but cannot be read; nullopt
// when everything there reads (or is missing). What cannot be read is not
// known to be absent, stopped or damaged: callers fail naming it.
std::optional<std::string> unreadable_perch(std::string_view id);

// lock_info, InfoJson::write, release. An info.json that is there but does
// not decode is moved aside to "info.json.damaged-<unix ms>" first and
// reported on standard error.
StoreResult<void> write_info_json(const std::filesystem::path& perch, const InfoJson& record);

// Opens (creating, never truncating) <perch>/.info.lock and waits for an
// exclusive lock on it; the OS error of the open or the lock.
StoreResult<InfoLock> lock_info(const std::filesystem::path& perch);

// The setters. Each locks the perch, reads the record (NotFound "info.json
// absent or unreadable" when there is none; nothing is created), changes its
// own keys, writes the record and releases the lock.
StoreResult<void> set_info_status(const std::filesystem::path& perch, std::string_view status);
StoreResult<void> set_info_driven_by(const std::filesystem::path& perch,
                                     std::optional<std::string_view> driven_by);
StoreResult<void> set_info_resources(const std::filesystem::path& perch,
                                     std::optional<std::string_view> resources);
StoreResult<void> set_info_adapter(const std::filesystem::path& perch, std::string_view adapter);
StoreResult<void> set_info_controlled(const std::filesystem::path& perch, bool controlled);
StoreResult<void> set_info_host_error(const std::filesystem::path& perch,
                                      std::optional<std::string_view> host_error);
// rest_state = the text; dormant_since_ms = the value (removed when nullopt).
StoreResult<void> set_info_rest_state(const std::filesystem::path& perch, std::string_view rest_state,
                                      std::optional<std::uint64_t> dormant_since_ms);
StoreResult<void> set_info_last_active(const std::filesystem::path& perch, std::uint64_t ms);
// 0 removes viewer_count.
StoreResult<void> set_info_viewer_count(const std::filesystem::path& perch, std::uint32_t count);
// With a reason: {reason, ts = utc_now_text, attempts = previous + 1 (1 when
// none; stays at 2^32-1)}; nullopt removes the key.
StoreResult<void> set_info_psyche_host_error(const std::filesystem::path& perch,
                                             std::optional<std::string_view> reason);
StoreResult<void> set_info_translation_fault(const std::filesystem::path& perch,
                                             std::optional<std::string_view> fault);
// true stores true; false removes the key.
StoreResult<void> set_info_input_backpressure(const std::filesystem::path& perch, bool on);

}  // namespace kyt::store
