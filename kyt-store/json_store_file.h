#pragma once
// Reading, saving and changing the small JSON store files of the data home.
//
// Every store file is read whole and replaced whole (a temporary sibling
// renamed over it, mode 0600). Changes run under an exclusive lock on a
// hidden sibling ".<name>.lock", and the file is read again inside the lock,
// so two processes changing one store never lose each other's update.
//
// A file that exists but cannot be decoded is never silently replaced: a
// save moves it aside to "<name>.damaged-<unix ms>" first and says so on
// standard error. A store that must fail closed (a trust file) refuses the
// save instead and leaves the damaged file where it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-json/json_codec.h"
#include "kyt-json/json_record.h"
#include "kyt-platform/file_lock.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

// What reading a store file found.
enum class StoreFileState {
  Absent,      // no file
  Ok,          // the file decoded
  Damaged,     // the file exists but is past its size bound, not UTF-8 or does not decode
  Unreadable,  // the file exists but could not be read
};

template <class S>
struct LoadedStore {
  S store{};
  StoreFileState state = StoreFileState::Absent;
  std::string problem;  // why a damaged or unreadable file was not used
  // Where a damaged file was moved aside while loading, when it was.
  std::optional<std::filesystem::path> set_aside;
};

struct StoreFileOptions {
  bool durable = false;      // flush the file and its folder to disk
  bool fail_closed = false;  // refuse to replace a damaged file
};

namespace detail {

struct RawStoreFile {
  StoreFileState state = StoreFileState::Absent;
  std::string text;
  std::string problem;
  std::optional<std::filesystem::path> moved_to;  // set by move_aside_if_still_damaged
};
// The file's text, or why there is none (Damaged for invalid UTF-8 or a
// file past its size bound).
RawStoreFile read_raw_store_file(const std::filesystem::path& path);

// Why the current file (found in `state`) must not be replaced: it could
// not be read, or it is damaged and the store fails closed; nullopt when it
// may be.
std::optional<StoreError> store_file_refusal(const std::filesystem::path& path, StoreFileState state,
                                             std::string_view problem, const StoreFileOptions& options);

// With the store's lock held and the current file found in `state`: refuses
// as store_file_refusal says, moves a damaged file aside, then replaces the
// file with `text`.
StoreResult<void> replace_store_locked(const std::filesystem::path& path, StoreFileState state,
                                       std::string_view problem, std::string_view text,
                                       const StoreFileOptions& options);

}  // namespace detail

// Reads and decodes the store file at `path`; never fails (see state).
template <class S>
LoadedStore<S> read_json_store(const std::filesystem::path& path) {
  detail::RawStoreFile raw = detail::read_raw_store_file(path);
  LoadedStore<S> out;
  out.state = raw.state;
  out.problem = std::move(raw.problem);
  if (raw.state != StoreFileState::Ok) return out;
  auto decoded = json::from_str<S>(raw.text);
  if (!decoded) {
    out.state = StoreFileState::Damaged;
    out.problem = decoded.error().to_string();
    return out;
  }
  out.store = std::move(*decoded);
  return out;
}

// Takes the exclusive lock of the store file at `path` (creating its folder
// and the lock file when missing); the lock is held until the result goes.
StoreResult<platform::FileLock> lock_store_file(const std::filesystem::path& path);

// Renames the damaged store file at `path` to "<name>.damaged-<unix ms>" (a
// free name) and reports it on standard error; returns the new path.
StoreResult<std::filesystem::path> move_store_file_aside(const std::filesystem::path& path,
                                                         std::string_view problem);

// Says once per process on standard error that the store file at `path`
// does not decode and was left in place (a store that fails closed).
void report_damaged_store_left(const std::filesystem::path& path, std::string_view problem);

// A copy that move_store_file_aside made.
struct SetAsideCopy {
  std::filesystem::path original;  // the store file it was
  std::filesystem::path copy;      // "<original>.damaged-<unix ms>[-<n>]"
  std::uint64_t unix_ms = 0;       // when it was moved aside
};

// The set-aside copies in `folder` moved aside at or after `since_ms`, in
// byte order of their names; none when the folder cannot be listed.
std::vector<SetAsideCopy> set_aside_copies(const std::filesystem::path& folder, std::uint64_t since_ms);

namespace detail {
// With the store's lock taken, moves the file at `path` aside when a fresh
// read still finds it damaged; returns that fresh read.
RawStoreFile move_aside_if_still_damaged(const std::filesystem::path& path,
                                         bool (*decodes)(const std::string& text, std::string& problem));
}  // namespace detail

// read_json_store for a store that does not fail closed: a damaged file is
// moved aside (see move_store_file_aside, which reports it) under the
// store's lock, after a fresh read inside the lock still finds it damaged,
// and the store then loads as empty with state Damaged and `set_aside`
// naming the copy.
template <class S>
LoadedStore<S> load_json_store_moving_damaged_aside(const std::filesystem::path& path) {
  LoadedStore<S> out = read_json_store<S>(path);
  if (out.state != StoreFileState::Damaged) return out;
  detail::RawStoreFile fresh = detail::move_aside_if_still_damaged(
      path, [](const std::string& text, std::string& problem) {
        auto decoded = json::from_str<S>(text);
        if (!decoded) problem = decoded.error().to_string();
        return decoded.has_value();
      });
  if (fresh.state == StoreFileState::Ok) return read_json_store<S>(path);
  out.set_aside = std::move(fresh.moved_to);
  return out;
}

// Writes `text` as the store file at `path` under its lock. A damaged file
// is moved aside first, or the save refused when `options.fail_closed`; an
// unreadable file refuses the save. Returns the error of the failed step.
template <class S>
StoreResult<void> save_json_store_text(const std::filesystem::path& path, std::string_view text,
                                       const StoreFileOptions& options) {
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(lock.error());
  LoadedStore<S> current = read_json_store<S>(path);
  return detail::replace_store_locked(path, current.state, current.problem, text, options);
}

// save_json_store_text of the pretty JSON text of `store`.
template <class S>
StoreResult<void> save_json_store(const std::filesystem::path& path, const S& store,
                                  const StoreFileOptions& options) {
  return save_json_store_text<S>(path, json::to_string_pretty(store), options);
}

// Under the store's lock: reads the file again, lets `change` (a callable
// taking S& and returning bool) change the store, and saves it when `change`
// returned true. A damaged file is handed to `change` as an empty store (and
// moved aside when saved), unless `options.fail_closed`, which refuses the
// change; an unreadable file refuses it too. Returns whether it saved.
template <class S, class F>
StoreResult<bool> update_json_store(const std::filesystem::path& path, const StoreFileOptions& options,
                                    F&& change) {
  auto lock = lock_store_file(path);
  if (!lock) return std::unexpected(lock.error());
  LoadedStore<S> current = read_json_store<S>(path);
  if (auto refused = detail::store_file_refusal(path, current.state, current.problem, options)) {
    return std::unexpected(std::move(*refused));
  }
  if (!std::forward<F>(change)(current.store)) return false;
  auto saved = detail::replace_store_locked(path, current.state, current.problem,
                                            json::to_string_pretty(current.store), options);
  if (!saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace kyt::store
