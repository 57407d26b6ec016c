#pragma once
// Endpoint shortcut scripts: a small POSIX shell script in a project folder
// that runs `kyt endpoint run` with a baked selection (adapter, id, fresh or
// resumed session, launch action) and passes on its own arguments. A header
// comment marks a generated script; only such a file is ever overwritten.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyt-picker/picker_records.h"

namespace kyt::cli {

inline constexpr std::string_view kShortcutHeader =
    "kyt-generated endpoint shortcut \u2014 safe to regenerate (do not remove this line)";

struct ShortcutOutcome {
  struct Written {
    std::filesystem::path path;
    bool operator==(const Written&) const = default;
  };
  struct Updated {
    std::filesystem::path path;
    bool operator==(const Updated&) const = default;
  };
  struct Refused {
    std::filesystem::path path;
    bool operator==(const Refused&) const = default;
  };
  struct WriteFailed {
    std::string error;
    bool operator==(const WriteFailed&) const = default;
  };
  std::variant<Written, Updated, Refused, WriteFailed> value;
  bool operator==(const ShortcutOutcome&) const = default;
};

// The file-name prefix for the adapter text ("name" or "name:profile"): the
// registered adapter's [adapter] shortcut_basename when it is set, not
// blank and a plain file name (no "/", not "." or "..", no control
// characters); else "kyt".
std::string shortcut_basename_for(std::string_view adapter);

// `text` unchanged when it is non-empty and made only of ASCII letters,
// digits, "-", ".", ":" and "_"; else between single quotes, each single
// quote inside written as '\''.
std::string quote_shortcut_arg(std::string_view text);

// "{prefix}-{id}.sh"
std::string shortcut_file_name(std::string_view prefix, std::string_view id);

// The script's text for the stem "{prefix}-{id}" and the baked selection;
// an empty adapter bakes no --adapter.
std::string shortcut_script(std::string_view stem, std::string_view id, std::string_view adapter,
                            const std::optional<std::string>& resume_session, RunAction action);

// Writes "{folder}/{prefix}-{id}.sh" (mode 0755): Written for a new file,
// Updated when a generated script (header in one of its first three lines)
// was replaced, Refused when something else is there (a file without the
// header, a folder, a symbolic link; left untouched), WriteFailed with the
// error's text when writing fails or the id is not a valid endpoint id.
ShortcutOutcome write_endpoint_shortcut(const std::filesystem::path& folder, std::string_view prefix,
                                        std::string_view id, std::string_view adapter,
                                        const std::optional<std::string>& resume_session, RunAction action);

// The picker's notice for an outcome.
std::string shortcut_notice(const ShortcutOutcome& outcome);

}  // namespace kyt::cli
