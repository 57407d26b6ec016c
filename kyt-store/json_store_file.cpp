/*
 * Reads, locks, replaces and sets aside whole store files without knowing the type stored in them:
 * the templates in the header decode the text and hand back the state and problem they found. A
 * save takes the lock, reads the file, then goes through replace_store_locked, which checks for a
 * refusal, moves a damaged file aside and writes the new text. The lock has to be held from that
 * read to the replacement, because the state passed along describes the file only while no other
 * process can change it.
 */
#include "kyt-store/json_store_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/time_texts.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace detail {

RawStoreFile read_raw_store_file(const fs::path& path) {
  RawStoreFile out;
  auto text = read_text_file(path);
  if (!text) {
    // A missing file is not a problem: the state stays Absent, which lets a first save go ahead.
    if (text.error().is_not_found()) return out;
    if (is_past_size_bound(text.error())) {
      // More than any store holds: a damaged file, named as one.
      const std::string& said = text.error().detail;
      const std::size_t why = said.find(": it is ");
      out.state = StoreFileState::Damaged;
      // Keeps the text from "it is" on, since the messages built from the problem name the path
      // themselves. Adding 2 skips the colon and space.
      out.problem = why == std::string::npos ? said : said.substr(why + 2);
      return out;
    }
    out.state = StoreFileState::Unreadable;
    out.problem = text.error().message();
    return out;
  }
  if (!proto::utf8_valid(*text)) {
    out.state = StoreFileState::Damaged;
    out.problem = "not valid UTF-8";
    return out;
  }
  out.state = StoreFileState::Ok;
  out.text = std::move(*text);
  return out;
}

std::optional<StoreError> store_file_refusal(const fs::path& path, StoreFileState state, std::string_view problem,
                                             const StoreFileOptions& options) {
  if (state == StoreFileState::Unreadable) {
    return StoreError::make(StoreErrc::Io,
                            fmt::format("{} could not be read ({}); it was left as it is", path.string(), problem));
  }
  if (state == StoreFileState::Damaged && options.fail_closed) {
    // A trust file that fails closed is said once, naming it, whoever finds it.
    report_damaged_store_left(path, problem);
    return StoreError::make(
        StoreErrc::InvalidData,
        fmt::format("{} does not decode ({}); it was left in place: repair or remove it", path.string(), problem));
  }
  // A damaged file of a store that does not fail closed also gets here, and must still be moved
  // aside before it is replaced.
  return std::nullopt;
}

StoreResult<void> replace_store_locked(const fs::path& path, StoreFileState state, std::string_view problem,
                                       std::string_view text, const StoreFileOptions& options) {
  if (auto refused = store_file_refusal(path, state, problem, options)) return std::unexpected(std::move(*refused));
  if (state == StoreFileState::Damaged) {
    // Moving comes before writing, which would otherwise replace the only copy of the damaged
    // bytes. If the write then fails, the old content is found only under the new name.
    auto aside = move_store_file_aside(path, problem);
    if (!aside) return std::unexpected(aside.error());
  }
  return write_file_atomic(path, text, options.durable);
}

RawStoreFile move_aside_if_still_damaged(const fs::path& path,
                                         bool (*decodes)(const std::string& text, std::string& problem)) {
  auto lock = lock_store_file(path);
  // The caller's first read ran without the lock, so another process may have repaired or moved
  // the file since; this read decides.
  RawStoreFile fresh = read_raw_store_file(path);
  if (fresh.state == StoreFileState::Ok && !decodes(fresh.text, fresh.problem)) fresh.state = StoreFileState::Damaged;
  // Without the lock nothing is moved, but the caller still learns what was read.
  if (!lock || fresh.state != StoreFileState::Damaged) return fresh;
  if (auto aside = move_store_file_aside(path, fresh.problem)) fresh.moved_to = std::move(*aside);
  return fresh;
}

}  // namespace detail

void report_damaged_store_left(const fs::path& path, std::string_view problem) {
  static std::mutex mutex;
  static std::set<fs::path>* reported = new std::set<fs::path>();  // kept until exit
  {
    std::lock_guard guard(mutex);
    // Paths are compared as spelled, so two spellings of one file are reported separately.
    if (!reported->insert(path).second) return;
  }
  std::string line = fmt::format("kyt: {} does not decode ({}); it was left in place: repair or remove it\n",
                                 path.string(), problem);
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
}

std::vector<SetAsideCopy> set_aside_copies(const fs::path& folder, std::uint64_t since_ms) {
  constexpr std::string_view kMark = ".damaged-";
  std::vector<SetAsideCopy> out;
  std::error_code ec;
  // With an error code the iterator does not throw: an error midway ends the loop and keeps the
  // copies found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto mark = name.rfind(kMark);
    // For "s.json.damaged-1700-2" the mark is at 6, which gives the original "s.json" and the
    // stamp "1700". A mark at 0 would leave no original name.
    if (mark == std::string::npos || mark == 0) continue;
    // "<unix ms>" or "<unix ms>-<n>", digits only.
    std::string_view stamp = std::string_view(name).substr(mark + kMark.size());
    stamp = stamp.substr(0, stamp.find('-'));
    // Nineteen digits stay below 2^64 (about 1.8e19), so the sum below cannot overflow.
    if (stamp.empty() || stamp.size() > 19 || stamp.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    std::uint64_t ms = 0;
    for (char c : stamp) ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    if (ms < since_ms) continue;
    out.push_back({folder / name.substr(0, mark), it->path(), ms});
  }
  std::sort(out.begin(), out.end(), [](const SetAsideCopy& a, const SetAsideCopy& b) { return a.copy < b.copy; });
  return out;
}

StoreResult<platform::FileLock> lock_store_file(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = create_dir_all(folder); !made) return std::unexpected(made.error());
  }
  // The lock is on a sibling because a save renames a new file over the store, and a lock on the
  // store itself would stay with the old file. For "a/s.json" it is "a/.s.json.lock".
  fs::path lock_path = folder / ("." + path.filename().string() + ".lock");
  auto lock = platform::FileLock::acquire(lock_path);
  if (!lock) {
    StoreError e = StoreError::from_platform(lock.error());
    e.detail = "lock " + lock_path.string() + ": " + e.detail;
    return std::unexpected(e);
  }
  return std::move(*lock);
}

StoreResult<fs::path> move_store_file_aside(const fs::path& path, std::string_view problem) {
  const std::uint64_t ms = unix_millis_now();
  // The time is taken once; when its name is in use, "-1", "-2" and so on are tried, until n
  // passes 1000.
  for (int n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".damaged-{}", ms) : fmt::format(".damaged-{}-{}", ms, n);
    // link() never replaces an existing name, so an earlier damaged copy is
    // kept; the original name is dropped once the copy has its own.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      // If the original name cannot be dropped, the new one is removed again, so a failed move
      // leaves the store where it was. The error number is saved first because the second unlink
      // may change it.
      if (::unlink(path.c_str()) != 0) {
        int err = errno;
        ::unlink(aside.c_str());
        return std::unexpected(StoreError::from_errno(err, "move aside " + path.string()));
      }
      std::string line = fmt::format("kyt: {} does not decode ({}); moved aside to {}\n", path.string(),
                                     problem, aside.string());
      // One write, so the line never interleaves with another writer's.
      [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
      return aside;
    }
    if (errno != EEXIST || n > 1000) {
      return std::unexpected(StoreError::from_errno(errno, "move aside " + path.string()));
    }
  }
}

}  // namespace kyt::store
