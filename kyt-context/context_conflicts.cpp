#include "kyt-context/context_conflicts.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyt-codec/hex.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-proto/sha256.h"
#include "kyt-store/atomic_file.h"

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
  if (flat.size() + kCopyTagSize <= kNameMax) return flat;
  // "~" and 8 hex after the kept bytes.
  std::size_t keep = kNameMax - kCopyTagSize - 9;
  while (keep > 0 && (static_cast<unsigned char>(flat[keep]) & 0xC0) == 0x80) --keep;
  flat.resize(keep);
  return flat + "~" + hex8_of(path);
}

std::string conflict_copy_name(std::string_view path, std::string_view content) {
  return fmt::format("{}.{}.md", conflict_copy_stem(path), hex8_of(content));
}

ContextResult<fs::path> record_conflict(const ContextStore&, const fs::path& worktree, std::string_view path,
                                        std::string_view content) {
  const fs::path folder = worktree / ".conflicts";
  if (auto made = store::create_dir_all(folder); !made) return std::unexpected(ContextError::from_store(made.error()));
  const std::string name = conflict_copy_name(path, content);
  const fs::path target = folder / name;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (auto w = store::replace_file(target, content); !w) {
      return std::unexpected(ContextError::from_store(w.error()));
    }
  }
  std::vector<std::string> none;
  auto c = git_commit_paths(worktree, none, fmt::format("conflict: {} ({})", path, name));
  if (!c) return std::unexpected(c.error());
  return target;
}

ContextResult<std::optional<std::string>> recorded_copy_owner(const ContextStore& store,
                                                              std::span<const std::string> revisions,
                                                              std::string_view name) {
  auto message = git_adding_commit_message(store, revisions, fmt::format(".conflicts/{}", name));
  if (!message) return std::unexpected(message.error());
  constexpr std::string_view kLead = "conflict: ";
  const std::string tail = fmt::format(" ({})", name);
  if (!*message || !(*message)->starts_with(kLead) || !(*message)->ends_with(tail) ||
      (*message)->size() <= kLead.size() + tail.size())
    return std::optional<std::string>();
  return std::optional<std::string>((*message)->substr(kLead.size(), (*message)->size() - kLead.size() - tail.size()));
}

ContextResult<std::vector<fs::path>> list_conflicts(const ContextStore&, const fs::path& worktree,
                                                    std::optional<std::string_view> path) {
  std::vector<fs::path> out;
  const std::string prefix = path ? conflict_copy_stem(*path) + "." : std::string();
  std::error_code ec;
  fs::directory_iterator it(worktree / ".conflicts", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = proto::utf8_lossy(it->path().filename().native());
    if (name.starts_with(prefix)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kyt::context
