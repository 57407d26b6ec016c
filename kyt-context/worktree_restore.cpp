#include "kyt-context/worktree_restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "kyt-codec/utf8.h"
#include "kyt-context/commit_machine.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/worktree_tip_takeover.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

std::uint64_t ns_of(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The modification time of the plain file at `path`; none for anything else.
std::optional<std::uint64_t> file_mtime_ns(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ns_of(st.st_mtim);
}

// "<seconds>:<nanoseconds>" as nanoseconds; none when it is not that.
std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint64_t sec = 0, nsec = 0;
  const std::string_view s = text.substr(0, colon), n = text.substr(colon + 1);
  if (std::from_chars(s.data(), s.data() + s.size(), sec).ptr != s.data() + s.size()) return std::nullopt;
  if (std::from_chars(n.data(), n.data() + n.size(), nsec).ptr != n.data() + n.size()) return std::nullopt;
  return sec * 1'000'000'000u + nsec;
}

// The index file of the work tree: in the git folder its ".git" names.
std::optional<fs::path> index_file(const fs::path& worktree) {
  auto text = store::read_text_file(worktree / ".git");
  if (!text) return std::nullopt;
  std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
  if (!line.starts_with("gitdir: ")) return std::nullopt;
  const fs::path named(std::string(proto::trim_white_space(line.substr(8))));
  return (named.is_absolute() ? named : worktree / named) / "index";
}

// This machine's tag and the history of `branch` up to its tip; none when
// the branch has no tip yet.
struct TipHistory {
  std::string tag;
  BranchHistory history;
};
ContextResult<std::optional<TipHistory>> tip_history(const ContextStore& store, std::string_view branch);

}  // namespace

ContextResult<BranchHistory> branch_history(const ContextStore& store, std::string_view tip) {
  auto out = git_strict(seed_args(store, {"log", "--format=%x01%(trailers:key=Kyt-Machine,valueonly,separator=%x2C)",
                                          "--raw", "--root", "--no-abbrev", "--no-renames", "-z", "--end-of-options",
                                          tip}));
  if (!out) return std::unexpected(out.error());
  // Per commit, newest first: "\x01<machine tag>" NUL, then its changes,
  // ":<mode> <mode> <id> <id> <status>" NUL "<path>" NUL each, the first
  // after a line feed.
  BranchHistory history;
  std::string tag;
  std::string_view rest = out->stdout_bytes;
  while (!rest.empty()) {
    const std::string_view field = take_nul_field(rest);
    if (field.starts_with('\x01')) {
      tag = std::string(proto::trim_white_space(field.substr(1)));
      continue;
    }
    const std::size_t start = field.find(':');
    if (start == std::string_view::npos) continue;
    const std::string_view record = field.substr(start);
    const std::string_view path = take_nul_field(rest);
    const std::string_view id = raw_diff_new_id(record);
    if (id.empty()) continue;
    history.versions.emplace(std::string(path), std::string(id));
    history.last_writer.try_emplace(std::string(path), tag);
    history.version_writers.emplace(std::string(path), std::string(id), tag);
  }
  return history;
}

namespace {

ContextResult<std::optional<TipHistory>> tip_history(const ContextStore& store, std::string_view branch) {
  auto tip = git_branch_tip(store, branch);
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) return std::optional<TipHistory>();
  auto tag = machine_tag(store);
  if (!tag) return std::unexpected(tag.error());
  auto history = branch_history(store, **tip);
  if (!history) return std::unexpected(history.error());
  return std::optional<TipHistory>(TipHistory{std::move(*tag), std::move(*history)});
}

}  // namespace

bool BranchHistory::written_elsewhere(const std::string& path, std::string_view own_tag) const {
  const auto writer = last_writer.find(path);
  return writer != last_writer.end() && writer->second != own_tag;
}

namespace {

// A conflict copy: the store itself writes and removes those.
bool conflict_copy(std::string_view path) { return path.starts_with(".conflicts/"); }


}  // namespace


std::vector<ListedChange> parse_listed_changes(std::string_view rest) {
  // "<tag> <path>" NUL, then for a file of the index its stat lines
  // ("  ctime: s:ns", "  mtime: s:ns", "  dev: ..", "  uid: ..",
  // "  size: ..\tflags: ..", each ending in a line feed).
  std::vector<ListedChange> out;
  while (rest.size() > 2 && rest[1] == ' ') {
    ListedChange change{.tag = rest[0]};
    rest.remove_prefix(2);
    change.path = std::string(take_nul_field(rest));
    while (rest.starts_with("  ")) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (line.starts_with("  mtime: ")) change.index_mtime_ns = parse_stamp(line.substr(9)).value_or(0);
      if (line.starts_with("  size: ")) break;
    }
    out.push_back(std::move(change));
  }
  return out;
}

ContextResult<RestoreFinding> restored_in_place(const ContextStore& store, std::string_view branch,
                                                const fs::path& worktree) {
  // Read only: no refresh of the index, so no lock taken from another git.
  auto listed = git_strict({"--no-optional-locks", "ls-files", "-z", "-t", "-m", "-d", "-o", "--debug"}, worktree);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<ListedChange> entries = parse_listed_changes(listed->stdout_bytes);
  std::set<std::string> removed;
  for (const ListedChange& c : entries)
    if (c.tag == 'R') removed.insert(c.path);
  // A file the branch removed since the backup comes back older than the
  // index git wrote as it took the removal in.
  const std::optional<fs::path> index = index_file(worktree);
  const std::optional<std::uint64_t> index_written = index ? file_mtime_ns(*index) : std::nullopt;
  std::vector<std::string> present;  // changed or new files, in the order listed
  std::vector<bool> older;           // each one's time shows a restore
  for (const ListedChange& c : entries) {
    if (removed.contains(c.path)) continue;
    const std::optional<std::uint64_t> mtime = file_mtime_ns(worktree / c.path);
    if (!mtime) continue;
    std::uint64_t bound = 0;
    if (c.tag == 'C') bound = c.index_mtime_ns;
    if (c.tag == '?' && index_written) bound = *index_written;
    present.push_back(c.path);
    older.push_back(*mtime < bound);
  }
  RestoreFinding found;
  if (present.empty()) return found;
  auto known = tip_history(store, branch);
  if (!known) return std::unexpected(known.error());
  if (!*known) return found;
  const std::string* tag = &(*known)->tag;
  const BranchHistory* history = &(*known)->history;
  // Only the files that could show a restore are read: older than git's
  // record of them, or over a tip text another machine wrote (a copy that
  // gave the files new times). A person writing back their own earlier
  // text does so now. One that cannot be read is named by the step that
  // reads it.
  std::vector<std::string> candidates;
  std::vector<bool> elsewhere;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const bool other = !conflict_copy(present[i]) && history->written_elsewhere(present[i], *tag);
    if (!older[i] && !other) continue;
    if (::access((worktree / present[i]).c_str(), R_OK) != 0) continue;
    candidates.push_back(present[i]);
    elsewhere.push_back(other);
  }
  auto ids = blob_ids_of(store, worktree, candidates);
  if (!ids) return std::unexpected(ids.error());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!history->versions.contains({candidates[i], (*ids)[i]})) continue;
    // A text this machine wrote itself, written back with a new time, is
    // the person's own.
    const bool other = elsewhere[i] && !history->wrote(candidates[i], (*ids)[i], *tag);
    if (!older[i] && !other) continue;
    if (other) found.over_elsewhere.insert(candidates[i]);
    found.restored = true;
  }
  return found;
}

std::optional<std::uint64_t> index_written_ns(const fs::path& worktree) {
  const std::optional<fs::path> index = index_file(worktree);
  return index ? file_mtime_ns(*index) : std::nullopt;
}

ContextResult<RestoreFinding> restored_while_staging(const ContextStore& store, std::string_view branch,
                                                    const fs::path& worktree, std::uint64_t index_before) {
  auto staged = git_strict({"diff", "--cached", "--raw", "-z", "--no-renames", "--no-abbrev", "HEAD"}, worktree);
  if (!staged) return std::unexpected(staged.error());
  // ":<mode> <mode> <id> <id> <status>" NUL "<path>" NUL, per change.
  struct Staged {
    std::string path, id;
    bool older;
  };
  std::vector<Staged> changes;
  std::string_view rest = staged->stdout_bytes;
  while (!rest.empty()) {
    const std::string_view record = take_nul_field(rest);
    const std::string_view path = take_nul_field(rest);
    if (!record.starts_with(':') || record.size() < 2) continue;
    const char status = record.back();
    if (status != 'A' && status != 'M') continue;
    const std::string_view id = raw_diff_new_id(record);
    if (id.empty()) continue;
    const std::optional<std::uint64_t> mtime = file_mtime_ns(worktree / std::string(path));
    changes.push_back({std::string(path), std::string(id), mtime && *mtime < index_before});
  }
  RestoreFinding found;
  if (changes.empty()) return found;
  auto known = tip_history(store, branch);
  if (!known) return std::unexpected(known.error());
  if (!*known) return found;
  const std::string* tag = &(*known)->tag;
  const BranchHistory* history = &(*known)->history;
  // As restored_in_place judges a changed file: an earlier text older than
  // the index, or one brought back over another machine's text.
  for (const Staged& c : changes) {
    if (!history->versions.contains({c.path, c.id})) continue;
    const bool elsewhere = !conflict_copy(c.path) && history->written_elsewhere(c.path, *tag) &&
                           !history->wrote(c.path, c.id, *tag);
    if (elsewhere) found.over_elsewhere.insert(c.path);
    found.restored = found.restored || c.older || elsewhere;
  }
  return found;
}

}  // namespace kyt::context
