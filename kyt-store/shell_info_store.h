#pragma once
// Hosted shell instances of an agent: each is a folder
// <root>/<owner>/shells/<name> holding the record info.json (ShellInfo).
// Instance names are "<base>-<n>", base being the adapter name up to its
// first ':' and n the lowest free number; an instance may also carry an
// alias by which it can be found.
//
// Owners must be valid endpoint ids and instance names single path
// components; anything else is refused before it reaches a path. Changes
// for one owner (create, alias, remove) run under the owner's shells lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-platform/file_lock.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct ShellInfo {
  std::string type;  // always "Shell"
  std::string owner;
  std::string adapter_name;
  std::string status;  // "offline" or "online"
  std::optional<std::string> alias;

  // The record in <folder>/info.json; nullopt when it is missing, does not
  // decode or its type is not "Shell".
  static std::optional<ShellInfo> read(const std::filesystem::path& folder);
  // Creates the folder when needed and replaces its info.json; the
  // file-system error otherwise.
  static StoreResult<void> write(const std::filesystem::path& folder, const ShellInfo& record);

  bool operator==(const ShellInfo&) const = default;
};

inline auto json_schema(json::For<ShellInfo>) {
  return json::record("ShellInfo", json::req("type", &ShellInfo::type), json::req("owner", &ShellInfo::owner),
                      json::req("adapter_name", &ShellInfo::adapter_name), json::req("status", &ShellInfo::status),
                      json::def("alias", &ShellInfo::alias, json::skip_none));
}

// The record of a fresh instance: type "Shell", status "offline", no alias.
ShellInfo new_shell_info(std::string_view owner, std::string_view adapter_name);

struct ShellError {
  // Unreadable: a folder that cannot be read; `detail` is "cannot read
  // <folder>: <OS error>".
  enum class Kind { AliasInUse, NoMatch, Io, InvalidOwner, InvalidName, Unreadable };
  Kind kind = Kind::Io;
  std::string detail;  // the alias, key, owner or name; for Io the error text

  // "alias already in use: {}", "no shell instance matches: {}", "io: {}",
  // "invalid shell owner: {}" or "invalid shell name: {}".
  std::string message() const;
  bool operator==(const ShellError&) const = default;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

using ShellInstance = std::pair<std::string, ShellInfo>;  // folder name, record

// True when `name` can be one folder name: not empty, not "." or "..", no
// '/', '\\' or NUL, at most 255 bytes.
bool is_shell_folder_name(std::string_view name);

// Takes the exclusive lock that guards the owner's shell records (creating
// <root>/<owner>/shells when missing); held until the result goes.
ShellResult<platform::FileLock> lock_shells(const std::filesystem::path& root, std::string_view owner);

// The owners under `root` that have a shells folder, whether or not they
// are perches themselves (an owner is any endpoint id named by --owner), in
// listing order; names that are not endpoint ids are skipped. Unreadable
// when `root` cannot be read.
ShellResult<std::vector<std::string>> list_shell_owners(const std::filesystem::path& root);

// The owner's instances whose record reads, sorted by folder name (bytes);
// Unreadable when the owner's shells folder is there but cannot be read.
ShellResult<std::vector<ShellInstance>> list_shells(const std::filesystem::path& root, std::string_view owner);
// The instance whose folder is named `key`, else the first listed one whose
// alias is `key`; nullopt when none is found; Unreadable when the owner's
// shells cannot be listed (what cannot be read is not known to hold none).
ShellResult<std::optional<ShellInstance>> resolve_shell(const std::filesystem::path& root, std::string_view owner,
                                                        std::string_view key);
// "<base>-<n>" with the lowest n from 0 whose name nothing in the owner's
// shells folder has (a folder, file or link);
// Unreadable when the owner's folders cannot be listed (any n may be taken).
ShellResult<std::string> next_shell_name(const std::filesystem::path& root, std::string_view owner,
                            std::string_view adapter_name);
// Creates a new instance (folder and record); its folder name, AliasInUse
// when the alias already finds an instance, Unreadable or Io.
ShellResult<std::string> create_shell(const std::filesystem::path& root, std::string_view owner,
                                      std::string_view adapter_name, std::optional<std::string_view> alias);
// Gives the instance found by `key` the alias; its folder name, NoMatch,
// AliasInUse (unless the instance already has exactly this alias),
// Unreadable (no alias is known to be free) or Io.
ShellResult<std::string> set_shell_alias(const std::filesystem::path& root, std::string_view owner,
                                         std::string_view key, std::string_view alias);
// Deletes the instance found by `key` with everything in its folder; its
// folder name, NoMatch or Io.
ShellResult<std::string> remove_shell(const std::filesystem::path& root, std::string_view owner,
                                      std::string_view key);

}  // namespace kyt::store
