#pragma once
// Recently used project folders: the data home's "recent_home" list, shared
// by all endpoints, and one list per endpoint in "recent_home_projects/<id>".
// Each is UTF-8 text, one folder a line, most recent first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::store {

// The most entries a recorded list keeps.
inline constexpr std::size_t kRecentProjectsMax = 16;

// The entries of one list file: lines (a "\r" before "\n" dropped) trimmed
// of white space, blank ones left out, no limit. Empty when the file is
// missing, unreadable or not UTF-8.
std::vector<std::string> read_recent_list(const std::filesystem::path& file);

// Moves `project` (trimmed; nothing happens when blank) to the front of the
// shared list and, when `endpoint_id` is given, of that endpoint's list,
// keeping at most 16 entries in each. Failures are ignored; a list that
// cannot be written stays as it was. An endpoint id that is not a valid
// endpoint id gets no list of its own.
void record_recent_project(const std::filesystem::path& data_home, const std::optional<std::string>& endpoint_id,
                           std::string_view project);
// The same in the process's data home.
void record_recent_project(const std::optional<std::string>& endpoint_id, std::string_view project);

// Removes the endpoint's own list and its lock (an endpoint purged); the
// shared list keeps its entries.
void forget_recent_projects(const std::filesystem::path& data_home, std::string_view endpoint_id);

// The endpoint's list (when an id is given) followed by the shared list,
// each entry once, first occurrence kept.
std::vector<std::string> load_recent_home_projects(const std::filesystem::path& data_home,
                                                   const std::optional<std::string>& endpoint_id);
// The same in the process's data home.
std::vector<std::string> load_recent_home_projects(const std::optional<std::string>& endpoint_id);

// Recently chosen home subnets: the node-wide list "recent_home_subnets" and
// one list per project key in "recent_home_subnets_by_project/<key>"; the
// same format and limit as the project lists above.

// Moves `subnet` (trimmed; nothing when blank) to the front of the
// node-wide list and, when a key is given, of that project's list. A key
// that is not a plain file name gets no list of its own.
void record_recent_home(const std::filesystem::path& data_home, const std::optional<std::string>& project_key,
                        std::string_view subnet);
void record_recent_home(const std::optional<std::string>& project_key, std::string_view subnet);

// The project's list (when a key is given) followed by the node-wide list,
// each name once, first occurrence kept.
std::vector<std::string> load_recent_home_subnets(const std::filesystem::path& data_home,
                                                  const std::optional<std::string>& project_key);
std::vector<std::string> load_recent_home_subnets(const std::optional<std::string>& project_key);

}  // namespace kyt::store
