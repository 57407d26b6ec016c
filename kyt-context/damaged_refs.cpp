#include "kyt-context/damaged_refs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-store/read_text_file.h"

namespace kyt::context {

namespace {

constexpr std::string_view kScanned[] = {"refs/heads", "refs/kyt-sync"};

bool is_object_id(std::string_view t) {
  if (t.size() != 40 && t.size() != 64) return false;
  return std::ranges::all_of(t, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool scanned(std::string_view ref) {
  return std::ranges::any_of(kScanned, [&](std::string_view top) {
    return ref.size() > top.size() && ref.starts_with(top) && ref[top.size()] == '/';
  });
}

// Every ref of the scanned folders and the id it names: loose files first
// (each over its packed line), then packed-refs. A loose file that names no
// object id goes to `damaged` at once.
std::map<std::string, std::string> read_refs(const ContextStore& store, std::vector<DamagedRef>& damaged) {
  std::map<std::string, std::string> ids;
  for (std::string_view top : kScanned) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(store.seed / top, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      const std::string ref = it->path().lexically_relative(store.seed).generic_string();
      // git's own lock file of a ref being written is no ref.
      if (ref.ends_with(".lock")) continue;
      auto text = store::read_text_file(it->path());
      if (!text) continue;
      const std::string_view id = proto::trim_white_space(*text);
      if (id.starts_with("ref: ")) continue;
      if (!is_object_id(id)) {
        damaged.push_back({ref, id.empty() ? "the ref file is empty" : "the ref file holds no object id"});
        ids.emplace(ref, "");
        continue;
      }
      ids.emplace(ref, std::string(id));
    }
  }
  if (auto packed = store::read_text_file(store.seed / "packed-refs", store::kNoSizeBound)) {
    std::string_view rest = *packed;
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      const std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos || line.starts_with('#') || line.starts_with('^')) continue;
      const std::string ref(proto::trim_white_space(line.substr(blank + 1)));
      if (scanned(ref) && is_object_id(line.substr(0, blank))) ids.emplace(ref, std::string(line.substr(0, blank)));
    }
  }
  return ids;
}

}  // namespace

ContextResult<std::vector<DamagedRef>> find_damaged_refs(const ContextStore& store) {
  std::vector<DamagedRef> damaged;
  const std::map<std::string, std::string> ids = read_refs(store, damaged);
  std::vector<std::string> named;
  for (const auto& [ref, id] : ids)
    if (!id.empty()) named.push_back(id);
  auto known = git_known_commits(store, named);
  if (!known) return std::unexpected(known.error());
  for (const auto& [ref, id] : ids) {
    if (!id.empty() && std::ranges::find(*known, id) == known->end())
      damaged.push_back({ref, fmt::format("it names object {}, not held here", id)});
  }
  std::ranges::sort(damaged, {}, &DamagedRef::ref);
  return damaged;
}

ContextResult<std::vector<DamagedRef>> remove_damaged_refs(const ContextStore& store) {
  auto damaged = find_damaged_refs(store);
  if (!damaged) return damaged;
  for (const DamagedRef& d : *damaged) {
    // git will not delete a ref it cannot read: the file goes by hand, and
    // a packed line of the same name (then seen) through git.
    const fs::path loose = store.seed / d.ref;
    if (::unlink(loose.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(ContextError::from_errno(errno, "remove " + loose.string()));
    auto gone = git_plain(seed_args(store, {"update-ref", "--no-deref", "-d", d.ref}));
    if (!gone) return std::unexpected(gone.error());
  }
  return damaged;
}

}  // namespace kyt::context
