#include "kyt-context/project_identity.h"

#include <chrono>
#include <optional>
#include <vector>

#include "kyt-codec/utf8.h"
#include "kyt-context/git_runner.h"

namespace kyt::store {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProjectGitLimit{10000};

// The trimmed standard output of a git run in `folder` that exited 0, or
// nullopt.
std::optional<std::string> git_answer(const std::string& folder, const char* a, const char* b,
                                      const char* c = nullptr) {
  std::vector<std::string> args = {"-C", folder, a, b};
  if (c) args.emplace_back(c);
  auto out = run_git(args, std::nullopt, std::nullopt, kProjectGitLimit, GitUserConfig::Read);
  if (!out || out->code != 0) return std::nullopt;
  return git_stdout_text(*out);
}

// The display name of a remote address: its last "/" or ":" part after
// trailing slashes and an exact ".git" ending are removed.
std::string remote_name(std::string_view remote, const std::string& key) {
  std::string_view t = proto::trim_white_space(remote);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.ends_with(".git")) t.remove_suffix(4);
  const std::size_t sep = t.find_last_of("/:");
  std::string_view last = sep == std::string_view::npos ? t : t.substr(sep + 1);
  return last.empty() ? key : std::string(last);
}

// The last component of a path text, "/" and "\" both separating.
std::string last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string normalize_project_key(std::string_view text) {
  const std::string lossy = proto::utf8_lossy(text);
  std::string s(proto::trim_white_space(lossy));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  if (auto p = s.find('@'); p != std::string::npos) s.erase(0, p + 1);
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  std::string key;
  bool separator = false;
  for (unsigned char c : s) {
    if (is_ascii_alnum(c)) {
      if (separator && !key.empty()) key += '-';
      separator = false;
      key += static_cast<char>(c);
    } else {
      separator = true;
    }
  }
  return key;
}

ProjectIdentity project_identity(const fs::path& folder) {
  const std::string folder_text = proto::utf8_lossy(folder.native());

  if (auto remote = git_answer(folder_text, "remote", "get-url", "origin")) {
    std::string key = normalize_project_key(*remote);
    if (!key.empty()) {
      std::string name = remote_name(*remote, key);
      return {std::move(key), std::move(name)};
    }
  }
  if (auto top = git_answer(folder_text, "rev-parse", "--show-toplevel")) {
    std::string name = last_component(*top);
    std::string key = normalize_project_key(name);
    if (!key.empty()) return {std::move(key), std::move(name)};
  }
  std::string name = proto::utf8_lossy(folder.filename().native());
  if (name.empty()) name = last_component(folder_text);
  std::string key = normalize_project_key(name);
  if (!key.empty()) return {std::move(key), std::move(name)};
  return {std::string(kUnnamedProject), std::string(kUnnamedProject)};
}

std::string project_key(const fs::path& folder) { return project_identity(folder).key; }

}  // namespace kyt::store
