#include "kyt-store/shell_info_store.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"
#include "kyt-store/read_text_file.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

fs::path shells_folder(const fs::path& root, std::string_view owner) {
  return root / std::string(owner) / "shells";
}

bool valid_owner(std::string_view owner) { return proto::validate_endpoint_id(owner).has_value(); }

ShellError error(ShellError::Kind kind, std::string_view detail) { return ShellError{kind, std::string(detail)}; }

// A removed instance's folder is moved aside under this prefix before it is
// emptied; it is no instance.
constexpr std::string_view kRemovingPrefix = ".removing-";

// What is in the owner's shells folder but the lock and folders being
// removed (none when it is not there); Unreadable when it cannot be listed
// or is a link.
ShellResult<std::vector<HomeEntry>> slot_entries(const fs::path& root, std::string_view owner) {
  auto entries = list_home_folder(shells_folder(root, owner));
  if (!entries) return std::unexpected(ShellError{ShellError::Kind::Unreadable, std::move(entries.error().detail)});
  std::erase_if(*entries, [](const HomeEntry& entry) {
    return entry.name == ".lock" || entry.name.starts_with(kRemovingPrefix);
  });
  return std::move(*entries);
}

// The instance folders of the owner: its real sub-folders; a link in one's
// place is passed over and said.
ShellResult<std::vector<std::pair<std::string, fs::path>>> instance_folders(const fs::path& root,
                                                                           std::string_view owner) {
  auto entries = slot_entries(root, owner);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::pair<std::string, fs::path>> out;
  for (HomeEntry& entry : *entries) {
    if (entry.kind == EntryKind::Link) say_link_skipped(entry.path);
    if (entry.kind != EntryKind::Folder) continue;
    out.emplace_back(proto::utf8_lossy(entry.name), std::move(entry.path));
  }
  return out;
}

// Whether the instance folder `folder` is there as a real folder.
bool instance_folder_there(const fs::path& folder) {
  auto opened = open_home_folder(folder);
  return opened && *opened;
}

}  // namespace

std::optional<ShellInfo> ShellInfo::read(const fs::path& folder) {
  auto text = read_home_file(folder / "info.json", kRecordBytes).value_or(std::nullopt);
  if (!text || !proto::utf8_valid(*text)) return std::nullopt;
  auto record = json::from_str<ShellInfo>(*text);
  if (!record || record->type != "Shell") return std::nullopt;
  return std::move(*record);
}

StoreResult<void> ShellInfo::write(const fs::path& folder, const ShellInfo& record) {
  if (auto made = make_home_folder(folder); !made) return made;
  return write_home_file(folder / "info.json", json::to_string_pretty(record));
}

ShellInfo new_shell_info(std::string_view owner, std::string_view adapter_name) {
  return ShellInfo{"Shell", std::string(owner), std::string(adapter_name), "offline", std::nullopt};
}

std::string ShellError::message() const {
  switch (kind) {
    case Kind::AliasInUse: return "alias already in use: " + detail;
    case Kind::NoMatch: return "no shell instance matches: " + detail;
    case Kind::InvalidOwner: return "invalid shell owner: " + detail;
    case Kind::InvalidName: return "invalid shell name: " + detail;
    case Kind::Unreadable: return detail;
    case Kind::Io: break;
  }
  return "io: " + detail;
}

bool is_shell_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ShellResult<platform::FileLock> lock_shells(const fs::path& root, std::string_view owner) {
  if (!valid_owner(owner)) return std::unexpected(error(ShellError::Kind::InvalidOwner, owner));
  const fs::path folder = shells_folder(root, owner);
  if (auto made = create_dir_all(folder); !made) {
    return std::unexpected(error(ShellError::Kind::Io, made.error().message()));
  }
  auto lock = platform::FileLock::acquire(folder / ".lock");
  if (!lock) return std::unexpected(error(ShellError::Kind::Io, lock.error().message()));
  return std::move(*lock);
}

ShellResult<std::vector<std::string>> list_shell_owners(const fs::path& root) {
  auto entries = list_home_folder(root);
  if (!entries) return std::unexpected(ShellError{ShellError::Kind::Unreadable, std::move(entries.error().detail)});
  std::vector<std::string> out;
  for (const HomeEntry& entry : *entries) {
    if (entry.kind != EntryKind::Folder || !valid_owner(entry.name)) continue;
    if (instance_folder_there(entry.path / "shells")) out.push_back(entry.name);
  }
  return out;
}

ShellResult<std::vector<ShellInstance>> list_shells(const fs::path& root, std::string_view owner) {
  std::vector<ShellInstance> out;
  if (!valid_owner(owner)) return out;
  auto folders = instance_folders(root, owner);
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (auto& [name, path] : *folders) {
    if (auto record = ShellInfo::read(path)) out.emplace_back(std::move(name), std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(), [](const ShellInstance& a, const ShellInstance& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  return out;
}

namespace {

// The instance whose folder is named `key`, else the first listed one whose
// alias is `key`; nullopt when none, Unreadable when the owner's shells
// cannot be listed.
ShellResult<std::optional<ShellInstance>> find_shell(const fs::path& root, std::string_view owner,
                                                     std::string_view key) {
  if (!valid_owner(owner)) return std::nullopt;
  if (is_shell_folder_name(key)) {
    if (auto record = ShellInfo::read(shell_dir(root, owner, key))) {
      return ShellInstance{std::string(key), std::move(*record)};
    }
  }
  auto shells = list_shells(root, owner);
  if (!shells) return std::unexpected(std::move(shells.error()));
  for (ShellInstance& instance : *shells) {
    if (instance.second.alias && *instance.second.alias == key) return std::move(instance);
  }
  return std::nullopt;
}

// Whether `alias` already finds an instance; Unreadable when that cannot be
// told.
ShellResult<bool> alias_taken(const fs::path& root, std::string_view owner, std::string_view alias) {
  auto found = find_shell(root, owner, alias);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

}  // namespace

ShellResult<std::optional<ShellInstance>> resolve_shell(const fs::path& root, std::string_view owner,
                                                        std::string_view key) {
  return find_shell(root, owner, key);
}

ShellResult<std::string> next_shell_name(const fs::path& root, std::string_view owner, std::string_view adapter_name) {
  const std::string base(adapter_name.substr(0, adapter_name.find(':')));
  std::set<std::uint32_t> taken;
  if (valid_owner(owner)) {
    const std::string prefix = base + "-";
    // Whatever has a slot's name takes it (a folder, a stray file, a link):
    // a new instance is made only where nothing is.
    auto entries = slot_entries(root, owner);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const HomeEntry& entry : *entries) {
      const std::string& name = entry.name;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view digits = std::string_view(name).substr(prefix.size());
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size()) taken.insert(n);
    }
  }
  std::uint32_t n = 0;
  for (std::uint32_t t : taken) {
    if (t != n) break;
    ++n;
  }
  return base + "-" + std::to_string(n);
}

ShellResult<std::string> create_shell(const fs::path& root, std::string_view owner, std::string_view adapter_name,
                                      std::optional<std::string_view> alias) {
  auto lock = lock_shells(root, owner);
  if (!lock) return std::unexpected(lock.error());
  if (alias) {
    auto taken = alias_taken(root, owner, *alias);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::unexpected(error(ShellError::Kind::AliasInUse, *alias));
  }
  auto next = next_shell_name(root, owner, adapter_name);
  if (!next) return std::unexpected(std::move(next.error()));
  std::string name = std::move(*next);
  if (!is_shell_folder_name(name)) return std::unexpected(error(ShellError::Kind::InvalidName, name));
  ShellInfo record = new_shell_info(owner, adapter_name);
  if (alias) record.alias = std::string(*alias);
  // Made afresh under the lock: the record is never written into a folder
  // (or through a link) that was there before.
  const fs::path folder = shell_dir(root, owner, name);
  auto made = make_new_home_folder(folder);
  if (!made) return std::unexpected(error(ShellError::Kind::Io, made.error().message()));
  if (!*made) return std::unexpected(error(ShellError::Kind::Io, folder.string() + " appeared meanwhile"));
  if (auto written = write_home_file(folder / "info.json", json::to_string_pretty(record)); !written) {
    return std::unexpected(error(ShellError::Kind::Io, written.error().message()));
  }
  return name;
}

namespace {

// An existing shell instance found again under the owner's lock, which the
// caller holds while it changes the instance.
struct LockedShell {
  platform::FileLock lock;
  ShellInstance found;
};

ShellResult<LockedShell> lock_existing_shell(const fs::path& root, std::string_view owner, std::string_view key) {
  // Look before locking so that a miss creates no folder for the owner.
  auto looked = find_shell(root, owner, key);
  if (!looked) return std::unexpected(std::move(looked.error()));
  if (!*looked) return std::unexpected(error(ShellError::Kind::NoMatch, key));
  auto lock = lock_shells(root, owner);
  if (!lock) return std::unexpected(lock.error());
  auto found = find_shell(root, owner, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !instance_folder_there(shell_dir(root, owner, (*found)->first))) {
    return std::unexpected(error(ShellError::Kind::NoMatch, key));
  }
  return LockedShell{std::move(*lock), std::move(**found)};
}

}  // namespace

ShellResult<std::string> set_shell_alias(const fs::path& root, std::string_view owner, std::string_view key,
                                         std::string_view alias) {
  auto locked = lock_existing_shell(root, owner, key);
  if (!locked) return std::unexpected(locked.error());
  auto& [name, record] = locked->found;
  if (record.alias != alias) {
    auto taken = alias_taken(root, owner, alias);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return std::unexpected(error(ShellError::Kind::AliasInUse, alias));
  }
  record.alias = std::string(alias);
  if (auto written = ShellInfo::write(shell_dir(root, owner, name), record); !written) {
    return std::unexpected(error(ShellError::Kind::Io, written.error().message()));
  }
  return name;
}

ShellResult<std::string> remove_shell(const fs::path& root, std::string_view owner, std::string_view key) {
  auto locked = lock_existing_shell(root, owner, key);
  if (!locked) return std::unexpected(locked.error());
  const std::string& name = locked->found.first;
  // Moved aside in one step before it is emptied: the daemon reads shell
  // folders on its own (its spool sweep opens the database, and a read makes
  // the database's side files), and a file it made in a folder being emptied
  // would fail the removal. Under the new name nothing finds the folder.
  const fs::path aside = shells_folder(root, owner) / (std::string(kRemovingPrefix) + name);
  // left by a removal that did not finish
  if (auto left = remove_home_tree(aside); !left) return std::unexpected(error(ShellError::Kind::Io, left.error().message()));
  if (auto moved = rename_home_entry(shell_dir(root, owner, name), aside); !moved) {
    return std::unexpected(error(ShellError::Kind::Io, moved.error().message()));
  }
  // A reader that had the folder open may still add a file to it meanwhile:
  // emptied again, and a folder left here is emptied by the next removal.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (remove_home_tree(aside)) break;
  }
  return name;
}

}  // namespace kyt::store
