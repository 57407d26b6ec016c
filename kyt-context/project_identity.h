#pragma once
// The project of a working folder: a stable key and a display name, taken
// from the folder's git remote "origin", else the top folder of its git work
// tree, else the folder's own name. Two clones of one repository get the
// same key wherever they lie.
#include <filesystem>
#include <string>
#include <string_view>

namespace kyt::store {

struct ProjectIdentity {
  std::string key;   // lower-case ASCII letters, digits and single '-'
  std::string name;  // as found, letter case kept

  bool operator==(const ProjectIdentity&) const = default;
};

// Key and name when no source gives a key.
inline constexpr std::string_view kUnnamedProject = "unnamed-project";

// The identity of `folder`. Never fails: a failed git run moves on to the
// next source.
ProjectIdentity project_identity(const std::filesystem::path& folder);
// project_identity(folder).key.
std::string project_key(const std::filesystem::path& folder);
// `text` as a project key: lower-cased, scheme ("...://") and user ("...@")
// removed, one ".git" ending removed, every run of other characters one
// '-'; possibly empty.
std::string normalize_project_key(std::string_view text);

}  // namespace kyt::store
