/*
 * Turns a typed program name into the program to start and any arguments to put before the
 * caller's own, under two sets of rules. Both lookups build candidate paths and put them to
 * env.is_candidate, so neither touches the file system itself; system_lookup_env supplies the real
 * check. On the Windows side a path with an extension goes through wrap_script, which picks the
 * interpreter for scripts. A search that finds nothing gives the name back unchanged with no
 * leading arguments.
 */
#include "kyt-term/winprog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kyt-codec/utf8.h"
#include "kyt-term/utf8_codec.h"

namespace kyt::term {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Feeds the bytes one at a time to the decoder; the closing pending() check refuses text that
// stops inside a multi-byte sequence.
bool valid_utf8(std::string_view s) {
  Utf8Decoder dec;
  for (char ch : s) {
    char32_t cp;
    auto r = dec.push(static_cast<std::uint8_t>(ch), cp);
    if (r == Utf8Decoder::Result::Invalid || r == Utf8Decoder::Result::Break) return false;
  }
  return !dec.pending();
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// PATH in the Windows way: ";"-separated, where a double-quoted stretch may
// hold ";" and the quotes themselves are dropped. Empty entries are skipped.
std::vector<std::string> split_windows_path(const std::optional<std::string>& path) {
  std::vector<std::string> out;
  if (!path) return out;
  std::string cur;
  bool quoted = false;
  for (char c : *path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      // The move leaves cur with unspecified content, so the clear() after it is needed before the
      // next entry is built up.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last entry has no ";" behind it. After an unclosed quote, later ";" are plain text and the
  // rest becomes one entry.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string join_windows(const std::string& folder, std::string_view name) {
  std::string out = folder;
  // An empty folder also gets a "\", so "\tool" (folder "") is searched as "\tool.COM" and stays
  // at the root.
  if (out.empty() || !is_separator(out.back())) out.push_back('\\');
  out += name;
  return out;
}

std::string_view file_name(std::string_view program) {
  auto pos = program.find_last_of("\\/");
  return pos == std::string_view::npos ? program : program.substr(pos + 1);
}

// The extension of a file name: the text after its last ".", when a "." sits
// anywhere but in the first position.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.find_last_of('.');
  // ".hidden" has no extension, but "tool." has an empty one, which is enough to stop
  // resolve_windows_program from searching.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

ResolvedProgram wrap_script(std::string path) {
  // ext is a view into path, so the comparisons must be done before path is moved into the result.
  auto ext = extension_of(file_name(path));
  if (ext && (iequals_ascii(*ext, "cmd") || iequals_ascii(*ext, "bat"))) {
    return {"cmd.exe", {"/d", "/c", std::move(path)}};
  }
  if (ext && iequals_ascii(*ext, "ps1")) {
    return {"powershell.exe", {"-NoProfile", "-File", std::move(path)}};
  }
  return {std::move(path), {}};
}

bool is_executable_file(const std::string& path) {
  // The regular-file test is needed because folders usually carry the execute bit too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::optional<std::string> parent_folder(std::string_view program) {
  auto pos = program.find_last_of("\\/");
  if (pos == std::string_view::npos) return std::nullopt;
  return std::string(program.substr(0, pos));
}

std::vector<std::string> pathext_list(const std::optional<std::string>& pathext) {
  std::string_view raw = ".COM;.EXE;.BAT;.CMD";
  // The default list stands in only for an unset or badly encoded value: a PATHEXT of ";" gives an
  // empty list, which leaves just the bare-name search.
  if (pathext && valid_utf8(*pathext)) raw = *pathext;
  std::vector<std::string> out;
  std::size_t start = 0;
  // With "<=" a final piece is handled even when empty; after it start is size + 1, which ends the
  // loop.
  while (start <= raw.size()) {
    auto end = raw.find(';', start);
    if (end == std::string_view::npos) end = raw.size();
    auto piece = proto::trim_ascii_white_space(raw.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece[0] == '.' ? std::string(piece) : "." + std::string(piece));
    start = end + 1;
  }
  return out;
}

ResolvedProgram resolve_windows_program(std::string_view program, const LookupEnv& env) {
  const std::string prog(program);
  const std::string_view name = file_name(prog);
  // The file set is not asked here, so a name with an extension is accepted whether or not it
  // exists.
  if (extension_of(name)) return wrap_script(prog);

  const auto folder = parent_folder(prog);
  const auto path_folders = split_windows_path(env.path);
  const std::vector<std::string> folders = folder ? std::vector{*folder} : path_folders;
  const auto exts = pathext_list(env.pathext);
  for (const auto& dir : folders) {
    for (const auto& ext : exts) {
      std::string candidate = join_windows(dir, std::string(name) + ext);
      // Calling an empty std::function throws, hence the test first; without a check nothing
      // counts as found.
      if (env.is_candidate && env.is_candidate(candidate)) return wrap_script(std::move(candidate));
    }
  }
  // A program with a folder part never falls back to PATH.
  if (folder) return {prog, {}};
  for (const auto& dir : path_folders) {
    std::string candidate = join_windows(dir, name);
    if (env.is_candidate && env.is_candidate(candidate)) return {std::move(candidate), {}};
  }
  return {prog, {}};
}

LookupEnv system_lookup_env() {
  return {env_var("PATH"), env_var("PATHEXT"), is_executable_file};
}

ResolvedProgram resolve_program(std::string_view program, const LookupEnv& env) {
  std::string prog(program);
  // An empty name is turned away early, since it would otherwise make candidates that are just the
  // folders.
  if (prog.empty() || prog.find('/') != std::string::npos || !env.path) return {prog, {}};
  const std::string& path = *env.path;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Empty and relative entries would make the result depend on the
    // daemon's working folder; they are skipped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir.back() == '/' ? dir + prog : dir + "/" + prog;
      if (env.is_candidate && env.is_candidate(candidate)) return {std::move(candidate), {}};
    }
    start = end + 1;
  }
  return {prog, {}};
}

ResolvedProgram resolve_program(std::string_view program) {
  // The environment is read again on each call, so a changed PATH takes effect at the next lookup.
  return resolve_program(program, system_lookup_env());
}

}  // namespace kyt::term
