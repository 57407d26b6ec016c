#include "kyt-context/project_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kyt-codec/utf8.h"
#include "kyt-context/git_runner.h"
#include "kyt-store/read_text_file.h"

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

// ---- The remote "origin" read from the repository's own files ----
//
// Starting git costs a process per folder, which adds up when a listing
// names many folders. In the plain case (the folder is the top of a work
// tree whose .git folder we own, and nothing in the configuration that git
// reads can rewrite or add to the address) the answer is read from
// .git/config directly; anything else is left to git itself.

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when a configuration text holds something that can change what the
// remote's address is (rewrites, included files, remote sections, per-work-
// tree files or repository extensions).
bool config_may_change_remote(std::string_view text) {
  const std::string lower = lower_ascii(text);
  for (std::string_view word : {"insteadof", "include", "[remote", "worktreeconfig", "[extensions"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// False when the user's or the system's git configuration has anything that
// config_may_change_remote names, or cannot be read.
bool user_config_is_plain() {
  std::vector<fs::path> files;
  if (auto global = env_path("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*global);
  } else {
    const auto home = env_path("HOME");
    if (home) files.push_back(fs::path(*home) / ".gitconfig");
    if (auto xdg = env_path("XDG_CONFIG_HOME")) {
      files.push_back(fs::path(*xdg) / "git" / "config");
    } else if (home) {
      files.push_back(fs::path(*home) / ".config" / "git" / "config");
    }
  }
  // Skipped only when git surely skips it too.
  const std::string no_system = lower_ascii(env_path("GIT_CONFIG_NOSYSTEM").value_or(""));
  if (no_system != "1" && no_system != "true") files.emplace_back(env_path("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  for (const fs::path& f : files) {
    std::error_code ec;
    if (!fs::exists(f, ec) && !ec) continue;
    auto text = read_text_file(f);
    if (!text || config_may_change_remote(*text)) return false;
  }
  return true;
}

// The trimmed value of a "url = value" line, when the line is one and its
// value is plain (no quotes, escapes or comments).
std::optional<std::string> plain_url_value(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (lower_ascii(proto::trim_white_space(line.substr(0, eq))) != "url") return std::nullopt;
  const std::string_view value = proto::trim_white_space(line.substr(eq + 1));
  if (value.find_first_of("\"\\#;") != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

// What reading .git/config found about remote "origin".
enum class OriginRead { Found, None, AskGit };

// Reads remote "origin"'s address from `folder`/.git/config; AskGit when
// the case is not the plain one described above.
OriginRead origin_from_repository_files(const std::string& folder, std::string& url) {
  const fs::path git_dir = fs::path(folder) / ".git";
  struct stat top {}, dir {};
  if (::lstat(folder.c_str(), &top) != 0 || ::lstat(git_dir.c_str(), &dir) != 0) return OriginRead::AskGit;
  // git's own ownership check (safe.directory) applies to anyone else's folder.
  if (!S_ISDIR(dir.st_mode) || top.st_uid != ::geteuid() || dir.st_uid != ::geteuid()) return OriginRead::AskGit;
  auto text = read_text_file(git_dir / "config");
  if (!text || !user_config_is_plain()) return OriginRead::AskGit;
  const std::string& t = *text;
  {
    const std::string lower = lower_ascii(t);
    for (std::string_view word : {"insteadof", "include", "worktreeconfig", "[extensions"})
      if (lower.find(word) != std::string::npos) return OriginRead::AskGit;
  }
  // Only a plain `[remote "name"]` header is read; any other way of naming
  // a remote section, or a line continued onto the next, is left to git.
  bool in_origin = false;
  int found = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t end = t.find('\n', pos);
    if (end == std::string::npos) end = t.size();
    const std::string_view line = proto::trim_white_space(std::string_view(t).substr(pos, end - pos));
    pos = end + 1;
    if (line.ends_with('\\')) return OriginRead::AskGit;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (!line.ends_with(']')) return OriginRead::AskGit;
      const std::string header = lower_ascii(line);
      in_origin = false;
      if (!header.starts_with("[remote")) continue;
      if (!header.starts_with("[remote \"") || !header.ends_with("\"]") || line.size() < 11) return OriginRead::AskGit;
      const std::string_view name = line.substr(9, line.size() - 11);
      if (name.find_first_of("\"\\") != std::string_view::npos) return OriginRead::AskGit;
      in_origin = name == "origin";
      continue;
    }
    if (!in_origin) continue;
    if (lower_ascii(line).starts_with("url")) {
      auto value = plain_url_value(line);
      if (!value || ++found > 1) return OriginRead::AskGit;
      url = std::move(*value);
    }
  }
  return found == 1 ? OriginRead::Found : OriginRead::None;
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

  std::string read_url;
  const OriginRead read = origin_from_repository_files(folder_text, read_url);
  std::optional<std::string> remote;
  if (read == OriginRead::Found) {
    remote = std::move(read_url);
  } else if (read == OriginRead::AskGit) {
    remote = git_answer(folder_text, "remote", "get-url", "origin");
  }
  if (remote) {
    std::string key = normalize_project_key(*remote);
    if (!key.empty()) {
      std::string name = remote_name(*remote, key);
      return {std::move(key), std::move(name)};
    }
  }
  std::optional<std::string> top;
  if (read != OriginRead::AskGit) {
    // The folder holds the .git folder: it is the work tree's top, which git
    // names by its real path.
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (!ec) top = proto::utf8_lossy(real.native());
  }
  if (!top) top = git_answer(folder_text, "rev-parse", "--show-toplevel");
  if (top) {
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
