/*
 * Renames a perch in two phases: rename_perch_tree first checks ids, folders and liveness while
 * leaving the disk alone, then moves the parent folder and works through its children in their new
 * place. Each folder is moved before its info.json is rewritten, because rewrite_info_id is given
 * the new path. Nothing is rolled back, so every refusal that can be known early has to come
 * before the first move. Errors travel up unchanged as PerchRenameError values, and RenameIo
 * carries system and helper texts alike.
 */
#include "kyt-store/perch_tree_rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-platform/folder_access.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/perch_liveness.h"
#include "kyt-store/perch_store.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

std::unexpected<PerchRenameError> fail(PerchRenameError::Kind kind, std::string_view detail) {
  return std::unexpected(PerchRenameError{kind, std::string(detail)});
}

// Renames `from` to `to` unless `to` exists (checked by the kernel in the
// same step, so a folder that appears meanwhile is never replaced or merged).
std::expected<void, PerchRenameError> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since building the message may itself change errno.
  const int err = errno;
  return fail(PerchRenameError::Kind::RenameIo,
              std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

std::string PerchRenameError::message() const {
  switch (kind) {
    case Kind::NoPerch: return "no perch for: " + detail;
    case Kind::PerchExists: return "perch already exists: " + detail;
    case Kind::PerchIsLive: return "perch is live (stop it first): " + detail;
    // Leaves the switch for the return below it, so a kind without a case of its own would also
    // read as an I/O error.
    case Kind::RenameIo: break;
  }
  return "perch rename io: " + detail;
}

std::expected<std::vector<NestedChild>, PerchRenameError> list_nested_children(const fs::path& perch,
                                                                             std::string_view parent) {
  auto entries = platform::list_folder(perch / "nested");
  if (!entries) return fail(PerchRenameError::Kind::RenameIo, entries.error());
  std::vector<NestedChild> out;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link to a folder is passed over. An entry
    // whose type cannot be read is not a directory here either.
    if (entry.symlink_status(type_ec).type() != fs::file_type::directory) continue;
    const std::string name = proto::utf8_lossy(entry.path().filename().native());
    // The length test comes first and keeps name[parent.size()] in range. With parent "p", "p-" is
    // too short, "px-w1" has 'x' where the hyphen belongs, and "p-w2" passes with suffix "-w2".
    if (name.size() <= parent.size() + 1 || !name.starts_with(parent) || name[parent.size()] != '-') continue;
    out.push_back(NestedChild{entry.path(), name.substr(parent.size())});
  }
  // Order is by bytes, not by number: "-w10" comes before "-w2" because '1' is less than '2'.
  std::stable_sort(out.begin(), out.end(), [](const NestedChild& a, const NestedChild& b) {
    return std::string_view(a.suffix) < std::string_view(b.suffix);
  });
  return out;
}

std::expected<void, PerchRenameError> rewrite_info_id(const fs::path& perch, std::string_view id) {
  // This first read takes no lock, so a perch without a readable record returns before lock_info
  // can leave a lock file in it.
  if (!read_info_json(perch)) return {};
  auto lock = lock_info(perch);
  if (!lock) return fail(PerchRenameError::Kind::RenameIo, lock.error().message());
  // Read again under the lock so a change made meanwhile is kept.
  auto record = read_info_json(perch);
  // The record can go away between the two reads; that counts as nothing to rewrite.
  if (!record) return {};
  record->id = std::string(id);
  if (auto written = InfoJson::write(perch, *record); !written) {
    return fail(PerchRenameError::Kind::RenameIo, written.error().message());
  }
  return {};
}

std::expected<std::vector<std::string>, PerchRenameError> rename_perch_tree(const fs::path& ulkery,
                                                                           std::string_view old_id,
                                                                           std::string_view new_id) {
  // Both ids become folder names: anything else could leave the tree.
  for (std::string_view id : {old_id, new_id}) {
    if (auto valid = proto::validate_endpoint_id(id); !valid) {
      return fail(PerchRenameError::Kind::RenameIo, valid.error().message());
    }
  }
  const fs::path old_folder = ulkery / std::string(old_id);
  const fs::path new_folder = ulkery / std::string(new_id);
  std::error_code ec;
  if (!fs::is_directory(old_folder, ec)) return fail(PerchRenameError::Kind::NoPerch, old_id);
  // Looks at the name itself, so even a dangling link counts as taken, and so does a status that
  // cannot be read. Equal ids end here too, as the old folder holds the name. A folder created
  // after this check is caught by rename_no_replace.
  if (fs::symlink_status(new_folder, ec).type() != fs::file_type::not_found) {
    return fail(PerchRenameError::Kind::PerchExists, new_id);
  }
  if (perch_is_live(old_folder)) return fail(PerchRenameError::Kind::PerchIsLive, old_id);
  // Children that cannot be listed could be live, and would keep the old
  // id's names below the new one: nothing is moved.
  const auto children = list_nested_children(old_folder, old_id);
  if (!children) return std::unexpected(children.error());
  for (const NestedChild& child : *children) {
    if (perch_is_live(child.path)) {
      return fail(PerchRenameError::Kind::PerchIsLive, proto::utf8_lossy(child.path.filename().native()));
    }
  }

  if (auto moved = rename_no_replace(old_folder, new_folder); !moved) return std::unexpected(moved.error());
  if (auto rewritten = rewrite_info_id(new_folder, new_id); !rewritten) return std::unexpected(rewritten.error());
  std::vector<std::string> renamed{std::string(new_id)};
  // Listed again because the earlier paths still lead through the old folder. The children still
  // carry the old id, so that is the prefix to match: for scout to ranger, "scout-w1" gives "-w1"
  // and becomes "ranger-w1".
  const auto moved_children = list_nested_children(new_folder, old_id);
  if (!moved_children) return std::unexpected(moved_children.error());
  for (const NestedChild& child : *moved_children) {
    std::string child_name = std::string(new_id) + child.suffix;
    const fs::path target = child.path.parent_path() / child_name;
    if (auto moved = rename_no_replace(child.path, target); !moved) return std::unexpected(moved.error());
    if (auto rewritten = rewrite_info_id(target, child_name); !rewritten) return std::unexpected(rewritten.error());
    renamed.push_back(std::move(child_name));
  }
  return renamed;
}

}  // namespace kyt::store
