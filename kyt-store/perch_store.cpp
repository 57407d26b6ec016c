/*
 * Reads, replaces and edits the info.json of a perch folder. The setters go through update_info,
 * which locks the perch, reads the current record, applies a small change and writes the whole
 * record back before the lock is released. Readers take no lock: they rely on the file being
 * replaced in one step and on a few retries. write_info_json stores a complete record instead of
 * editing one, and first saves a file it cannot decode.
 */
#include "kyt-store/perch_store.h"

#include <limits>

#include "kyt-codec/utf8.h"
#include "kyt-platform/folder_access.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"
#include "kyt-store/json_store_file.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

constexpr int kInfoReadAttempts = 5;

// Locks the perch, reads its record, applies `change` and writes it back.
StoreError no_record() { return StoreError::make(StoreErrc::NotFound, "info.json absent or unreadable"); }

template <typename Change>
StoreResult<void> update_info(const fs::path& perch, Change change) {
  // The lock must come before the read and last until the write is done. If two setters read the
  // same record first, the later write would drop the earlier one's change.
  auto lock = lock_info(perch);
  // No perch folder: there is no record either.
  if (!lock) return std::unexpected(lock.error().is_not_found() ? no_record() : lock.error());
  auto record = read_info_json(perch);
  // Absent and damaged look the same here. A setter therefore leaves a damaged file as it is; only
  // write_info_json moves one aside.
  if (!record) {
    return std::unexpected(no_record());
  }
  change(*record);
  return InfoJson::write(perch, *record);
}

// Copies the text so that the record owns it. nullopt stays nullopt, which drops the key from the
// written JSON.
std::optional<std::string> to_opt(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

std::optional<InfoJson> read_info_json(const fs::path& perch) {
  const fs::path file = perch / "info.json";
  for (int attempt = 0; attempt < kInfoReadAttempts; ++attempt) {
    // A failed read is folded into an empty optional, so errors and missing text take the same
    // path below.
    auto text = read_home_file(file, kRecordBytes).value_or(std::nullopt);
    // The next attempt follows at once, without a pause, so a file that is simply missing is
    // looked for five times before the caller gets nullopt.
    if (!text || !proto::utf8_valid(*text)) continue;
    if (auto record = InfoJson::deserialize(*text)) return std::move(*record);
  }
  return std::nullopt;
}

bool info_json_damaged(const fs::path& perch) {
  const fs::path file = perch / "info.json";
  const detail::RawStoreFile raw = detail::read_raw_store_file(file);
  if (raw.state == StoreFileState::Absent) return false;
  // A record that cannot even be opened is not known to be damaged (a FIFO
  // or a folder in its place opens, and is).
  if (raw.state == StoreFileState::Unreadable && platform::unreadable_file(file)) return false;
  // Asks the retrying reader rather than judging the raw text, so one unlucky read during a
  // replacement does not brand the record as damaged.
  return !read_info_json(perch).has_value();
}

std::optional<std::string> unreadable_perch(std::string_view id) {
  const fs::path perch = perch_dir(id);
  // Folders are tried before the file: the result then names the folder that blocks the way, not
  // the info.json beneath it.
  if (auto closed = platform::unreadable_folder_on_way(data_home(), perch)) return closed;
  return platform::unreadable_file(perch / "info.json");
}

StoreResult<void> InfoJson::write(const fs::path& perch, const InfoJson& record) {
  return write_file_atomic(perch / "info.json", record.serialize(), true);
}

std::optional<std::string> perch_folder_refusal(const fs::path& perch) {
  auto opened = open_home_folder(perch);
  // Opening the folder is itself the test; the opened folder is not used, and only the error's
  // text goes back.
  if (opened) return std::nullopt;
  return std::move(opened.error().detail);
}

StoreResult<void> write_info_json(const fs::path& perch, const InfoJson& record) {
  // Held from the look at the old file to the final write, so no setter can change the record in
  // between. Nothing is merged: keys set earlier are lost unless `record` carries them.
  auto lock = lock_info(perch);
  if (!lock) return std::unexpected(lock.error());
  // A record that is there but does not decode (a truncated write, a hand
  // edit) still holds what a new record would inherit: keep it aside.
  const fs::path file = perch / "info.json";
  detail::RawStoreFile raw = detail::read_raw_store_file(file);
  if (raw.state == StoreFileState::Ok) {
    // The raw state does not show whether the required keys are there. A text like {"id":"x"}
    // fails to decode, becomes Damaged, and hands the decoder's message on as the problem.
    if (auto decoded = InfoJson::deserialize(raw.text); !decoded) {
      raw.state = StoreFileState::Damaged;
      raw.problem = decoded.error();
    }
  }
  if (raw.state == StoreFileState::Damaged) {
    // If the old file cannot be moved, the write is given up, since going on would overwrite the
    // very content to be kept.
    if (auto aside = move_store_file_aside(file, raw.problem); !aside) return std::unexpected(aside.error());
  }
  return InfoJson::write(perch, record);
}

// Ownership of the lock passes to the caller, who must keep the result in a variable for the whole
// read and write; a discarded result releases the lock at once.
StoreResult<InfoLock> lock_info(const fs::path& perch) {
  // The lock file is opened by its name: never through a link in the way.
  if (auto reached = check_home_path(perch / ".info.lock"); !reached) return std::unexpected(reached.error());
  auto lock = platform::FileLock::acquire(perch / ".info.lock");
  if (!lock) return std::unexpected(StoreError::from_platform(lock.error()));
  return std::move(*lock);
}

StoreResult<void> set_info_status(const fs::path& perch, std::string_view status) {
  return update_info(perch, [&](InfoJson& r) { r.status = std::string(status); });
}

StoreResult<void> set_info_driven_by(const fs::path& perch,
                                     std::optional<std::string_view> driven_by) {
  return update_info(perch, [&](InfoJson& r) { r.driven_by = to_opt(driven_by); });
}

StoreResult<void> set_info_resources(const fs::path& perch,
                                     std::optional<std::string_view> resources) {
  return update_info(perch, [&](InfoJson& r) { r.resources = to_opt(resources); });
}

StoreResult<void> set_info_adapter(const fs::path& perch, std::string_view adapter) {
  return update_info(perch, [&](InfoJson& r) { r.adapter = std::string(adapter); });
}

StoreResult<void> set_info_controlled(const fs::path& perch, bool controlled) {
  return update_info(perch, [&](InfoJson& r) { r.controlled = controlled; });
}

StoreResult<void> set_info_host_error(const fs::path& perch,
                                      std::optional<std::string_view> host_error) {
  return update_info(perch, [&](InfoJson& r) { r.host_error = to_opt(host_error); });
}

StoreResult<void> set_info_rest_state(const fs::path& perch, std::string_view rest_state,
                                      std::optional<std::uint64_t> dormant_since_ms) {
  return update_info(perch, [&](InfoJson& r) {
    r.rest_state = std::string(rest_state);
    // Assigned even when nullopt, so a move to "active" without a time also clears the time of an
    // earlier dormant spell.
    r.dormant_since_ms = dormant_since_ms;
  });
}

StoreResult<void> set_info_last_active(const fs::path& perch, std::uint64_t ms) {
  return update_info(perch, [&](InfoJson& r) { r.last_active_ms = ms; });
}

StoreResult<void> set_info_viewer_count(const fs::path& perch, std::uint32_t count) {
  return update_info(perch, [&](InfoJson& r) {
    if (count == 0)
      r.viewer_count.reset();
    else
      r.viewer_count = count;
  });
}

StoreResult<void> set_info_psyche_host_error(const fs::path& perch,
                                             std::optional<std::string_view> reason) {
  return update_info(perch, [&](InfoJson& r) {
    if (!reason) {
      r.psyche_host_error.reset();
      return;
    }
    // The count runs over consecutive failures: three reasons in a row give 1, 2, 3, and clearing
    // the key makes the next one 1 again. At 4294967295 it stays put, because one more would wrap
    // to 0.
    std::uint32_t attempts = 1;
    if (r.psyche_host_error) {
      attempts = r.psyche_host_error->attempts;
      if (attempts != std::numeric_limits<std::uint32_t>::max()) ++attempts;
    }
    r.psyche_host_error = PsycheHostError{std::string(*reason), utc_now_text(), attempts};
  });
}

StoreResult<void> set_info_translation_fault(const fs::path& perch,
                                             std::optional<std::string_view> fault) {
  return update_info(perch, [&](InfoJson& r) { r.translation_fault = to_opt(fault); });
}

StoreResult<void> set_info_input_backpressure(const fs::path& perch, bool on) {
  return update_info(perch, [&](InfoJson& r) {
    // Off is stored as a missing key, never as false, so readers must take absence as off.
    if (on)
      r.input_backpressure = true;
    else
      r.input_backpressure.reset();
  });
}

}  // namespace kyt::store
