/*
 * Works out, for each path, which contents a set of merge base commits agree on. versions_at reads
 * the files of all the commits through files_at, then calls itself on the merge bases of those
 * commits and uses that older answer to settle paths where the commits differ. The blob cache is
 * passed down through every level, so a blob already read for one level is not read again for the
 * next. An error from git at any level ends the whole computation.
 */
#include "kyt-context/sync_base.h"

#include <algorithm>

#include "kyt-context/git_plumbing.h"

namespace kyt::context {

namespace {

// How far the bases of bases are followed; deeper criss-crosses count
// every base's version as agreed.
constexpr int kMaxDepth = 4;

using Version = std::optional<std::string>;

// Keeps first-seen order. Two nullopts compare equal, so a file absent from several commits counts
// as one version.
void add_unique(std::vector<Version>& versions, const Version& v) {
  if (std::ranges::find(versions, v) == versions.end()) versions.push_back(v);
}

// The file at `path` in each commit, read through the cache.
ContextResult<std::vector<std::map<std::string, std::string>>> files_at(const ContextStore& store,
                                                                        std::span<const std::string> commits,
                                                                        const std::set<std::string>& paths,
                                                                        BlobCache& blobs) {
  // Holds blob ids until the read below, then the same slots are overwritten with the contents.
  std::vector<std::map<std::string, std::string>> ids_by_commit;  // path -> blob id
  std::vector<std::string> missing;
  for (const std::string& commit : commits) {
    auto entries = git_list_tree_entries(store, commit);
    if (!entries) return std::unexpected(entries.error());
    auto& ids = ids_by_commit.emplace_back();
    for (const TreeEntry& e : *entries) {
      if (e.type != "blob" || !paths.contains(e.path)) continue;
      ids.emplace(e.path, e.id);
      if (!blobs.contains(e.id)) missing.push_back(e.id);
    }
  }
  // One blob can be listed by several commits or paths, and std::unique drops only adjacent
  // repeats, hence the sort.
  std::ranges::sort(missing);
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  auto read = git_read_blobs(store, missing);
  if (!read) return std::unexpected(read.error());
  blobs.merge(*read);
  for (auto& ids : ids_by_commit) {
    for (auto it = ids.begin(); it != ids.end();) {
      auto blob = blobs.find(it->second);
      // A blob the read did not return loses its path here, so versions_at counts the file as
      // absent in that commit.
      if (blob == blobs.end()) {
        it = ids.erase(it);
      } else {
        it->second = blob->second;
        ++it;
      }
    }
  }
  return ids_by_commit;
}

ContextResult<AgreedVersions> versions_at(const ContextStore& store, std::span<const std::string> commits,
                                          const std::set<std::string>& paths, BlobCache& blobs, int depth) {
  AgreedVersions agreed;
  // No entry is made for any path, unlike a file absent from every commit, which gets one nullopt.
  if (commits.empty()) return agreed;
  auto files = files_at(store, commits, paths, blobs);
  if (!files) return std::unexpected(files.error());
  const auto at = [&](const std::string& path) {
    std::vector<Version> versions;
    for (const auto& tree : *files) {
      auto found = tree.find(path);
      add_unique(versions, found == tree.end() ? Version() : Version(found->second));
    }
    return versions;
  };
  std::optional<AgreedVersions> before;
  // A single commit has nothing to settle. Calls run from depth 0 to 4, and the last one looks no
  // deeper.
  if (commits.size() > 1 && depth < kMaxDepth) {
    auto inner = git_merge_bases(store, commits);
    if (!inner) return std::unexpected(inner.error());
    if (!inner->empty()) {
      auto deeper = versions_at(store, *inner, paths, blobs, depth + 1);
      if (!deeper) return std::unexpected(deeper.error());
      before = std::move(*deeper);
    }
  }
  for (const std::string& path : paths) {
    std::vector<Version> versions = at(path);
    if (before && versions.size() > 1) {
      // The versions the bases made since their own common history: when
      // one base alone changed the file, its version is the agreed one.
      const std::vector<Version>& old = (*before)[path];
      // With old {A}, versions {A, B} leave B alone as changed, so B is agreed; {B, C} leave two,
      // so both stay. A deletion counts as a change too: {A, nullopt} gives nullopt.
      std::vector<Version> changed;
      for (const Version& v : versions)
        if (std::ranges::find(old, v) == old.end()) changed.push_back(v);
      if (changed.size() == 1) versions = std::move(changed);
    }
    agreed.emplace(path, std::move(versions));
  }
  return agreed;
}

}  // namespace

ContextResult<AgreedVersions> agreed_versions(const ContextStore& store, std::span<const std::string> bases,
                                              const std::set<std::string>& paths, BlobCache& blobs) {
  return versions_at(store, bases, paths, blobs, 0);
}

}  // namespace kyt::context
