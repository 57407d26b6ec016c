#pragma once
// Program lookup: turning a program as a person types it into the program to
// start and the arguments that go before the request's own arguments.
// resolve_program is the lookup of this system (PATH, executable bit);
// resolve_windows_program keeps the Windows rules (PATHEXT, script
// interpreters) as a pure function over a given environment and file set.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::term {

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> leading_args;
  friend bool operator==(const ResolvedProgram&, const ResolvedProgram&) = default;
};

// What a lookup may ask of its surroundings.
struct LookupEnv {
  std::optional<std::string> path;     // PATH, none when unset
  std::optional<std::string> pathext;  // PATHEXT (Windows rules only)
  // True when the path names an existing regular file (Windows rules), or an
  // existing regular file this process may execute (resolve_program).
  std::function<bool(const std::string&)> is_candidate;
};

// The real environment: PATH and PATHEXT read now, and the file system.
LookupEnv system_lookup_env();

// The program to start for `program`: a name without "/" is looked up in the
// absolute folders of PATH (":"-separated) and the first regular file with an
// execute permission wins, given as its full path; a path with "/", or a name
// found nowhere, comes back unchanged. Scripts run directly through their
// "#!" line, so there are never leading arguments.
ResolvedProgram resolve_program(std::string_view program, const LookupEnv& env);
ResolvedProgram resolve_program(std::string_view program);

// The Windows rules: an explicit extension is used as is (.cmd/.bat through
// cmd.exe /d /c, .ps1 through powershell.exe -NoProfile -File); otherwise the
// program's own folder, or else each PATH folder, is searched with each
// PATHEXT extension in order, then PATH for the bare name. Never fails.
ResolvedProgram resolve_windows_program(std::string_view program, const LookupEnv& env);

// The text before the last "\" or "/" of the program; none without either
// (a separator in the first position gives an empty folder).
std::optional<std::string> parent_folder(std::string_view program);

// The extensions to try: PATHEXT (when set and valid UTF-8), else
// ".COM;.EXE;.BAT;.CMD", split at ";", trimmed, empties dropped, each given a
// leading "." when it lacks one; letter case kept.
std::vector<std::string> pathext_list(const std::optional<std::string>& pathext);

}  // namespace kyt::term
