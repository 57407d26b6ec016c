#pragma once
// Renaming an endpoint's perch: its folder under ulkery, every nested child
// perch named after it (workers "<id>-w<n>", the psyche "<id>-psyche") and
// the id recorded in each info.json. Refused while any of them is live.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::store {

struct PerchRenameError {
  enum class Kind { NoPerch, PerchExists, PerchIsLive, RenameIo };
  Kind kind = Kind::RenameIo;
  std::string detail;  // the id, the live perch's name, or the I/O error's text

  // "no perch for: {}", "perch already exists: {}",
  // "perch is live (stop it first): {}" or "perch rename io: {}".
  std::string message() const;
  bool operator==(const PerchRenameError&) const = default;
};

// A child perch folder of a parent P: its name is P, a hyphen and more.
struct NestedChild {
  std::filesystem::path path;
  std::string suffix;  // the name after P, starting with '-'
  bool operator==(const NestedChild&) const = default;
};

// The folders of <perch>/nested (real folders, not links to one) whose names
// (lossy UTF-8) are `parent` followed by '-' and at least one more
// character, sorted by suffix bytes. Empty when the nested folder is
// missing; RenameIo "cannot read <folder>: <OS error>" when it cannot be
// listed.
std::expected<std::vector<NestedChild>, PerchRenameError> list_nested_children(const std::filesystem::path& perch,
                                                                             std::string_view parent);

// Sets the id in <perch>/info.json, re-reading the record under the perch
// lock; succeeds without change when the record is absent or does not read.
// RenameIo when the lock or the write fails.
std::expected<void, PerchRenameError> rewrite_info_id(const std::filesystem::path& perch, std::string_view id);

// Renames ulkery/<old_id> to ulkery/<new_id>, then each nested child to
// <new_id><suffix>, rewriting each recorded id. Returns the new names (the
// new id first, children in suffix order). Refuses before changing anything
// with NoPerch, PerchExists or PerchIsLive, and with RenameIo (the id rule's
// text) when either id is not an endpoint id or when the children cannot be
// listed. A failure after the first
// rename stops where it happened (RenameIo); no rename replaces an existing
// file or folder.
std::expected<std::vector<std::string>, PerchRenameError> rename_perch_tree(const std::filesystem::path& ulkery,
                                                                           std::string_view old_id,
                                                                           std::string_view new_id);

}  // namespace kyt::store
