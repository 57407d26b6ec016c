/*
 * Installs a staged folder tree over an install folder by swapping only the files whose contents
 * differ. plan_swap compares whole files, without a checksum, and lists the differing ones;
 * crc_swap_apply takes that list and works under a lock on the install folder. It copies every new
 * file to a ".new" sibling first, then renames each current file to an ".old" name and the new one
 * into its place. If a rename fails, the swaps already made are undone in reverse order.
 */
#include "kyt-runtime/crc_swap.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-platform/file_lock.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-store/read_text_file.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

CrcSwapError fs_error(const std::error_code& ec, std::string text) { return CrcSwapError{ec, std::move(text)}; }

// A missing file and an unreadable one both give nullopt. plan_swap takes that as "replace it" for
// an installed file but as an error for a staged one.
std::optional<std::string> read_whole(const fs::path& p) {
  auto text = store::read_text_file(p, store::kNoSizeBound);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Does not follow links, so a link with a missing target still counts as occupying its name.
bool path_taken(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

CrcSwapError step_error(const std::error_code& ec, std::string_view step, const fs::path& from, const fs::path& to) {
  return fs_error(ec, fmt::format("crc_swap {}: {} -> {}: {}", step, from.string(), to.string(), ec.message()));
}

// True for "<name>.old" and "<name>.old-<digits>".
bool is_old_sibling(std::string_view candidate, std::string_view name) {
  const std::string base = std::string(name) + ".old";
  if (!candidate.starts_with(base)) return false;
  std::string_view rest = candidate.substr(base.size());
  if (rest.empty()) return true;
  // The lone "-" needs its own test because all_of is true for an empty range. "tool.old-12"
  // matches, "tool.old-" and "tool.old-1a" do not.
  if (!rest.starts_with('-') || rest.size() == 1) return false;
  rest.remove_prefix(1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One finished swap, kept for roll_back and the final clean-up. `displaced` is empty when the file
// was not installed before.
struct Committed {
  fs::path installed;
  std::optional<fs::path> displaced;
};

// Undoes the swaps, newest first. The new file goes back to its ".new" name, which frees the place
// for the displaced original. Errors are ignored so that one failed rename does not stop the
// others.
void roll_back(const std::vector<Committed>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->installed, sibling_with_suffix(it->installed, "new"), ec);
    if (it->displaced) fs::rename(*it->displaced, it->installed, ec);
  }
}

// Must run after roll_back, which recreates ".new" files. Removing a name that does not exist is
// no error, so the whole plan can be walked.
void remove_staged_new_files(const std::vector<SwapEntry>& plan) {
  for (const SwapEntry& e : plan) {
    std::error_code ec;
    fs::remove(sibling_with_suffix(e.installed, "new"), ec);
  }
}

}  // namespace

// The suffix is added after the full name and replaces no extension: "lib/a.so" with "new" gives
// "lib/a.so.new". Staying in the same folder lets the swap work by renaming.
fs::path sibling_with_suffix(const fs::path& path, std::string_view suffix) {
  return path.parent_path() / (path.filename().string() + "." + std::string(suffix));
}

std::expected<std::vector<SwapEntry>, CrcSwapError> plan_swap(const fs::path& staging, const fs::path& install) {
  std::vector<SwapEntry> plan;
  std::error_code ec;
  fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec);
  if (ec) return std::unexpected(fs_error(ec, fmt::format("{}: {}", staging.string(), ec.message())));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fs_error(ec, fmt::format("{}: {}", staging.string(), ec.message())));
    const fs::path& p = it->path();
    const auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(fs_error(ec, fmt::format("{}: {}", p.string(), ec.message())));
    // A single link anywhere in the staged tree fails the whole plan.
    if (fs::is_symlink(st)) {
      const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return std::unexpected(fs_error(loop, fmt::format("{}: links are not installed", p.string())));
    }
    if (fs::is_directory(st)) continue;
    const fs::path rel = p.lexically_relative(staging);
    if (rel.empty() || *rel.begin() == "..") {
      return std::unexpected(fs_error(std::make_error_code(std::errc::invalid_argument),
                                      fmt::format("{}: path is not under {}", p.string(), staging.string())));
    }
    const fs::path installed = install / rel;
    // An installed file that is missing or cannot be read skips the comparison and goes into the
    // plan.
    if (auto current = read_whole(installed)) {
      auto staged = read_whole(p);
      if (!staged) {
        const auto err = std::make_error_code(std::errc::io_error);
        return std::unexpected(fs_error(err, fmt::format("{}: cannot be read", p.string())));
      }
      // Only contents count; a staged file that differs just in its permissions is left out.
      if (*staged == *current) continue;
    }
    plan.push_back(SwapEntry{rel, p, installed});
  }
  // Directory iteration has no fixed order; sorting makes the same tree give the same plan.
  std::sort(plan.begin(), plan.end(), [](const SwapEntry& a, const SwapEntry& b) { return a.relative < b.relative; });
  return plan;
}

std::expected<void, CrcSwapError> crc_swap_apply(const fs::path& install, const std::vector<SwapEntry>& plan) {
  std::error_code ec;
  platform::make_dirs(install, ec);
  // The folder is created first so that there is something to lock. The lock object lives until
  // the function returns, covering every phase below.
  const auto lock = platform::FileLock::acquire_folder(install);
  if (!lock) {
    const std::error_code err(lock.error().os_error, std::generic_category());
    return std::unexpected(fs_error(err, fmt::format("{}: {}", install.string(), err.message())));
  }

  // Clean-up of an earlier run's displaced files.
  for (const SwapEntry& e : plan) {
    // With nothing installed under this name, an ".old" sibling may be the only copy left by a run
    // that stopped between its two renames, so it is kept.
    if (!path_taken(e.installed)) continue;
    const std::string name = e.installed.filename().string();
    for (fs::directory_iterator d(e.installed.parent_path(), ec), end; !ec && d != end; d.increment(ec)) {
      if (is_old_sibling(d->path().filename().string(), name)) {
        std::error_code ignored;
        fs::remove(d->path(), ignored);
      }
    }
    // A failed clean-up does not stop the swap, and its error must not leak into the steps below.
    ec.clear();
  }
  // Stage.
  for (const SwapEntry& e : plan) {
    platform::make_dirs(e.installed.parent_path(), ec);
    if (ec) return std::unexpected(fs_error(ec, fmt::format("{}: {}", e.installed.parent_path().string(), ec.message())));
    const fs::path fresh = sibling_with_suffix(e.installed, "new");
    platform::copy_file_made(e.staged, fresh, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(step_error(ec, "stage new", e.staged, fresh));
  }
  // Commit.
  std::vector<Committed> done;
  for (const SwapEntry& e : plan) {
    const fs::path fresh = sibling_with_suffix(e.installed, "new");
    std::optional<fs::path> displaced;
    if (path_taken(e.installed)) {
      fs::path aside = sibling_with_suffix(e.installed, "old");
      // A rename could overwrite an existing file, so the first free name is taken: "old", then
      // "old-1", "old-2" and so on. This matters when the clean-up could not remove an earlier
      // one.
      for (int n = 1; path_taken(aside); ++n) aside = sibling_with_suffix(e.installed, fmt::format("old-{}", n));
      fs::rename(e.installed, aside, ec);
      if (ec) {
        roll_back(done);
        remove_staged_new_files(plan);
        return std::unexpected(step_error(ec, "displace original", e.installed, aside));
      }
      displaced = aside;
    }
    fs::rename(fresh, e.installed, ec);
    if (ec) {
      // The restoring rename below reuses `ec`, so the error to report is saved first.
      const std::error_code failed = ec;
      // This entry is not in `done` yet, so roll_back would not restore its original.
      if (displaced) fs::rename(*displaced, e.installed, ec);
      roll_back(done);
      remove_staged_new_files(plan);
      return std::unexpected(step_error(failed, "commit new", fresh, e.installed));
    }
    done.push_back(Committed{e.installed, displaced});
  }
  // Finish.
  for (const Committed& c : done) {
    // Every new file is in place by now, so a displaced file that cannot be removed does not fail
    // the swap.
    if (c.displaced) fs::remove(*c.displaced, ec);
  }
  return {};
}

}  // namespace kyt::runtime
