/*
 * Names, files, commits and looks up copies of conflicting texts. A copy's name joins a flattened
 * path with a hash of the content, so recording the same text for the same path again leads to the
 * same name. Flattening loses the separators, so the commit message carries the exact path and the
 * lookup functions read it back from there. The message writer and its readers share the lead
 * words, the escaping and the tag length, which have to change together.
 */
#include "kyt-context/context_conflicts.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyt-codec/hex.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_worktree_files.h"
#include "kyt-context/worktree_put_back.h"
#include "kyt-platform/folder_access.h"
#include "kyt-proto/sha256.h"

namespace kyt::context {

std::string flatten_conflict_path(std::string_view path) {
  std::string flat(path);
  std::replace(flat.begin(), flat.end(), '/', '_');
  std::replace(flat.begin(), flat.end(), '\\', '_');
  return flat;
}

namespace {

// The longest file name, and what a copy name adds to its stem (".<8 hex>.md").
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kCopyTagSize = 12;

std::string hex8_of(std::string_view bytes) {
  const proto::Sha256Digest digest = proto::sha256(bytes);
  return proto::hex_encode(std::span<const std::uint8_t>(digest.data(), 4));
}

}  // namespace

std::string conflict_copy_stem(std::string_view path) {
  std::string flat = flatten_conflict_path(path);
  // A flat path of 243 bytes still fits, as 243 + 12 = 255; from 244 on it is shortened.
  if (flat.size() + kCopyTagSize <= kNameMax) return flat;
  // "~" and 8 hex after the kept bytes.
  std::size_t keep = kNameMax - kCopyTagSize - 9;
  while (keep > 0 && (static_cast<unsigned char>(flat[keep]) & 0xC0) == 0x80) --keep;
  // keep starts at 255 - 12 - 9 = 234, and flat[keep] is the first byte dropped. While that byte
  // continues a UTF-8 character the cut moves back, so a three-byte character starting at 233 is
  // dropped whole.
  flat.resize(keep);
  // The hash is of the path before flattening, so long paths that differ just in "/" against "_"
  // still get different stems.
  return flat + "~" + hex8_of(path);
}

std::string conflict_copy_name(std::string_view path, std::string_view content) {
  return fmt::format("{}.{}.md", conflict_copy_stem(path), hex8_of(content));
}

namespace {

constexpr std::string_view kOneLead = "conflict: ";
constexpr std::string_view kManyLead = "conflicts: ";

// Doubling the backslash keeps a path holding a backslash and an "n" distinct from one holding a
// line feed.
std::string escaped_line(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string unescaped_line(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash that starts neither escape, or ends the line, is kept as it is.
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[++i] == 'n' ? '\n' : '\\';
    } else {
      out += line[i];
    }
  }
  return out;
}

// The path of "conflict: <path> (<name>)", or nullopt.
std::optional<std::string_view> path_of_line(std::string_view line, std::string_view name) {
  const std::string tail = fmt::format(" ({})", name);
  // The size test rejects an empty path and keeps lead and tail from sharing bytes: "conflict:
  // (x)" passes both text tests with one common space, but its 13 bytes are fewer than 10 + 4.
  if (!line.starts_with(kOneLead) || !line.ends_with(tail) || line.size() <= kOneLead.size() + tail.size())
    return std::nullopt;
  return line.substr(kOneLead.size(), line.size() - kOneLead.size() - tail.size());
}

}  // namespace

std::string conflict_commit_message(std::span<const std::pair<std::string, std::string>> copies) {
  if (copies.size() == 1) return fmt::format("{}{} ({})", kOneLead, copies[0].first, copies[0].second);
  std::string message = fmt::format("{}{} copies\n", kManyLead, copies.size());
  std::size_t listed = 0;
  for (const auto& [path, name] : copies) {
    // The line feed in front, after the one ending the first line, leaves a blank line that sets
    // the subject apart from the list.
    std::string line = "\n" + escaped_line(fmt::format("{}{} ({})", kOneLead, path, name));
    // Stopping here instead of skipping one long line keeps the listed copies an unbroken run from
    // the start, so the closing count stands for the rest. That closing line is not measured
    // against the bound.
    if (message.size() + line.size() > kConflictMessageListMax) break;
    message += line;
    ++listed;
  }
  if (listed < copies.size()) message += fmt::format("\n({} more not listed)", copies.size() - listed);
  return message;
}

std::optional<std::string> conflict_commit_path(std::string_view message, std::string_view name) {
  if (!message.starts_with(kManyLead)) {
    // One copy: the path as it is, line feeds and all.
    auto path = path_of_line(message, name);
    return path ? std::optional<std::string>(*path) : std::nullopt;
  }
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    // Splitting comes before unescaping, since a line feed inside a path is still written as an
    // escape here. The heading and the closing count lack the "conflict: " lead and so match no
    // name.
    const std::string line = unescaped_line(message.substr(start, end - start));
    if (auto path = path_of_line(line, name)) return std::string(*path);
    start = end + 1;
  }
  return std::nullopt;
}

ConflictCommitIndex::ConflictCommitIndex(std::string_view message) {
  if (!message.starts_with(kManyLead)) {
    // Kept whole, because the path of a single copy is not escaped and may span lines.
    single_ = std::string(message);
    return;
  }
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string line = unescaped_line(message.substr(start, end - start));
    // "... (<stem>.<8 hex>.md)": the 12 bytes before the closing bracket.
    if (line.size() > kCopyTagSize + 1 && line.ends_with(')')) {
      // "conflict: a.md (a.md.00000001.md)" gives ".00000001.md". Copies with equal content share
      // a tag, hence the multimap.
      std::string tag = line.substr(line.size() - 1 - kCopyTagSize, kCopyTagSize);
      lines_by_tag_.emplace(std::move(tag), std::move(line));
    }
    start = end + 1;
  }
}

std::optional<std::string> ConflictCommitIndex::path_of(std::string_view name) const {
  if (!single_.empty()) return conflict_commit_path(single_, name);
  if (name.size() < kCopyTagSize) return std::nullopt;
  // The tag just narrows the search; path_of_line then compares the full name. Equal keys keep
  // their insertion order, so the first match is the line conflict_commit_path would find.
  auto [from, to] = lines_by_tag_.equal_range(std::string(name.substr(name.size() - kCopyTagSize)));
  for (auto it = from; it != to; ++it) {
    if (auto path = path_of_line(it->second, name)) return std::string(*path);
  }
  return std::nullopt;
}

ContextResult<std::vector<fs::path>> record_conflicts(const ContextStore& store, const fs::path& worktree,
                                                      std::span<const std::pair<std::string, std::string>> conflicts) {
  std::vector<fs::path> targets;
  if (conflicts.empty()) return targets;
  const fs::path folder = worktree / ".conflicts";
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& [path, content] : conflicts) {
    // Noted even when the copy already exists, and the commit step runs either way, so a copy left
    // by a run that failed before its commit is still named in the message.
    named.emplace_back(path, conflict_copy_name(path, content));
    const fs::path target = folder / named.back().second;
    struct stat st;
    // Never through a link: a ".conflicts" that is no real folder is refused.
    if (::lstat(target.c_str(), &st) != 0) {
      if (auto w = write_worktree_file(worktree, ".conflicts/" + named.back().second, content); !w)
        return std::unexpected(w.error());
    }
    targets.push_back(target);
  }
  // The work tree of a branch of the store: files a restore put back while
  // this ran are not staged with the copies.
  const fs::path parent = worktree.parent_path();
  const std::string name = worktree.filename().string();
  std::optional<std::string> branch;
  // Paths are compared as text, so the work tree must be spelled as store.root, "agents" or
  // "projects", and the name.
  if (parent == store.root / "agents") branch = agent_branch(name);
  if (parent == store.root / "projects") branch = project_branch(name);
  if (branch && check_context_name(name)) {
    if (auto staged = stage_heeding_restores(store, *branch, worktree, false); !staged)
      return std::unexpected(staged.error());
    if (auto c = git_commit_staged(worktree, conflict_commit_message(named)); !c) return std::unexpected(c.error());
    return targets;
  }
  std::vector<std::string> none;
  auto c = git_commit_paths(worktree, none, conflict_commit_message(named));
  if (!c) return std::unexpected(c.error());
  return targets;
}

ContextResult<fs::path> record_conflict(const ContextStore& store, const fs::path& worktree, std::string_view path,
                                        std::string_view content) {
  const std::pair<std::string, std::string> one{std::string(path), std::string(content)};
  auto recorded = record_conflicts(store, worktree, std::span(&one, 1));
  if (!recorded) return std::unexpected(recorded.error());
  return recorded->front();
}

ContextResult<std::optional<std::string>> recorded_copy_owner(const ContextStore& store,
                                                              std::span<const std::string> revisions,
                                                              std::string_view name) {
  auto message = git_adding_commit_message(store, revisions, fmt::format(".conflicts/{}", name));
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::optional<std::string>();
  return conflict_commit_path(**message, name);
}

ContextResult<std::vector<fs::path>> list_conflicts(const ContextStore&, const fs::path& worktree,
                                                    std::optional<std::string_view> path) {
  std::vector<fs::path> out;
  // The "." keeps "live-context.md" from matching "live-context.mdx", but copies of
  // "live-context.md.bak" still match, as do those of paths that flatten alike.
  // recorded_copy_owner tells them apart.
  const std::string prefix = path ? conflict_copy_stem(*path) + "." : std::string();
  // A folder that cannot be read would say there are no conflicts.
  auto entries = platform::list_folder(worktree / ".conflicts");
  if (!entries) return std::unexpected(ContextError::make(ContextErrc::Io, std::move(entries.error())));
  for (const fs::directory_entry& entry : *entries) {
    // The lossy text serves the comparison alone; the path returned keeps its native bytes.
    const std::string name = proto::utf8_lossy(entry.path().filename().native());
    if (name.starts_with(prefix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kyt::context
