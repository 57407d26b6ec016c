#pragma once
// Command templates of adapters: one line such as `tool --id {id}` whose
// `{key}` placeholders are filled from a substitution map. A template is
// split into words first and each word is filled afterwards, so a value with
// blanks or quotes stays one argument and never changes the command; the
// words run as an argument vector, never through a shell.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

// Key -> value, compared byte for byte. Callers build one per run.
using SubstitutionMap = std::map<std::string, std::string>;

// The one error of templates, runs and session roles.
struct LaunchError {
  enum class Kind { unknown_key, empty_command, no_role, spawn, timeout };
  Kind kind = Kind::spawn;
  std::string key;                    // unknown_key
  std::string command;                // unknown_key, timeout
  std::string role;                   // no_role
  std::string system;                 // spawn: the system error's text
  std::chrono::nanoseconds bound{0};  // timeout

  static LaunchError unknown(std::string key, std::string command);
  static LaunchError empty();
  static LaunchError no_role_named(std::string role);
  static LaunchError spawn_failed(std::string system_text);
  static LaunchError timed_out(std::string command, std::chrono::nanoseconds bound);

  // "no value for substitution key {k} in command: c", "command template
  // produced an empty command", "manifest declares no [session.r] role",
  // "failed to spawn session: e" or "bounded invocation timed out after 1.5s
  // (killed): c".
  std::string to_string() const;
  bool operator==(const LaunchError&) const = default;
};

// A duration in compact notation: "300s", "1.5s", "250ms", "20µs", "7ns";
// fractions without trailing zeros.
std::string duration_text(std::chrono::nanoseconds d);

// The keys of `text`'s placeholders in order of appearance, repeats kept. A
// "{" with no "}" after it ends the scan.
std::vector<std::string> template_keys(std::string_view text);

// True when some "{" has no "}" after it.
bool has_unterminated_brace(std::string_view text);

// `text` with each placeholder replaced by its value (values are not scanned
// again). A key not in `keys` gives UnknownKey with that key; a "{" without a
// "}" gives UnknownKey with the first 16 characters after it. The command of
// the error is `text`.
std::expected<std::string, LaunchError> substitute_keys(std::string_view text, const SubstitutionMap& keys);

// The words of a template, split as a POSIX shell splits quoted words and
// nothing more: Unicode white space outside quotes separates words; '...'
// keeps everything inside as it is; "..." keeps everything inside except
// that a backslash before $ ` " \ or a line feed stands for that character;
// outside quotes a backslash takes the next character as it is (before a
// line feed it joins the lines). Quotes are dropped ('' and "" are empty
// words). Nothing is expanded: $, `, *, ; and | are ordinary characters. An
// unterminated quote runs to the end of the text.
std::vector<std::string> split_command_words(std::string_view text);

// A program's file name as a stem: lower case (ASCII), cut at its first ".".
std::string program_stem(std::string_view file_name);

// The template split into words, each word then filled; possibly empty. An
// UnknownKey carries the whole template as its command.
std::expected<std::vector<std::string>, LaunchError> expand_command_template(std::string_view tmpl,
                                                                             const SubstitutionMap& keys);

// Adds `adapter_dir` (the folder as text, invalid UTF-8 replaced) and
// `adapter_name` when given, never overwriting a key already in `keys`.
void set_adapter_substitutions(SubstitutionMap& keys, const std::optional<std::filesystem::path>& adapter_dir,
                               const std::optional<std::string>& adapter_name);

// `text` with the placeholders {adapter_dir}, {adapter_name} and {node}
// replaced where a value is given; every other placeholder, and a "{" without
// a "}", stays as written. Never fails.
std::string fill_known_keys(std::string_view text, const std::optional<std::string>& adapter_dir,
                            const std::optional<std::string>& adapter_name, const std::optional<std::string>& node);

// The program to start for `program`: `base`/`program` when that names a
// regular file, else `program` unchanged (then the search path applies).
std::string resolve_program(const std::string& program, const std::filesystem::path& base);

// `text` with a leading "~" (alone, or before "/" or "\") replaced by the
// user's home folder from HOME; unchanged when HOME is unset or empty.
std::string expand_home(std::string_view text);

// Adds one key per [env] entry whose direction is read: the captured value of
// that variable, else the entry's own value, passed through expand_home. A
// key already in `keys` wins; entries without a value add nothing.
void fill_read_env_keys(SubstitutionMap& keys, const std::map<std::string, EnvVar>& env,
                        const std::map<std::string, std::string>& captured);

}  // namespace kyt::runtime
