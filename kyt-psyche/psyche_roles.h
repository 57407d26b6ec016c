#pragma once
// The two adapter roles that serve an agent's psyche: psyche_resume, whose
// output carries reply and notify events for the agent, and echo_commune,
// which turns the agent's recent history into a commune drop file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-runtime/session_roles.h"

namespace kyt::psyche {

struct PsycheTurnError {
  enum class Kind { Runtime, Exited, NullStdout };
  Kind kind = Kind::NullStdout;
  std::optional<runtime::LaunchError> launch;  // Runtime
  std::string err;                             // Exited: standard error
  std::optional<int> exit_code;                // Exited

  // "psyche turn runtime: …", "psyche turn exited with code 2: boom" or "psyche
  // turn produced no stdout (null-stdout shape — hazard 7.3)".
  std::string to_string() const;
};

// Runs "psyche_resume" with `input` on its standard input; its standard
// output, untrimmed, when it exits 0 with something other than white space.
std::expected<std::string, PsycheTurnError> run_psyche_resume(const runtime::RoleLauncher& roles,
                                                              const runtime::SubstitutionMap& keys,
                                                              std::chrono::nanoseconds bound, std::string_view input);

struct PsycheReply {
  enum class Kind { Reply, Notify };
  Kind kind = Kind::Reply;
  std::string body;
  bool operator==(const PsycheReply&) const = default;
};

// The reply and notify events among the lines of `text`, in order.
std::vector<PsycheReply> scan_psyche_replies(std::string_view text);

struct EchoCommuneError {
  enum class Kind { Spawn, Exited, Write };
  Kind kind = Kind::Spawn;
  std::optional<runtime::LaunchError> launch;  // Spawn
  std::string text;                            // Exited: standard error; Write: the error's text
  std::optional<int> exit_code;                // Exited

  // "echo-commune spawn failed: …", "echo-commune exited with code 1: …" or
  // "writing the commune drop-file failed: …".
  std::string to_string() const;
};

struct EchoCommuneWrite {
  std::filesystem::path path;  // the commune drop file written
  std::string output;          // the role's output, trailing white space removed
};

// <folder>/<id>-commune.md and <folder>/<id>-signoff.md.
std::filesystem::path commune_drop_path(const std::filesystem::path& folder, std::string_view id);
std::filesystem::path signoff_drop_path(const std::filesystem::path& folder, std::string_view id);

// Runs "echo_commune" with the history lines on its standard input and
// writes "Source: echo-commune\n<output>\n" as the agent's commune drop in
// `commune_dir` (made when missing). A permission-denied write is tried up to
// three times, `pause` apart (100 ms by default); the output is noted in the
// agent's digest log ("echo_mirror").
std::expected<EchoCommuneWrite, EchoCommuneError> run_echo_commune_role(
    const runtime::RoleLauncher& roles, std::string_view id, const runtime::SubstitutionMap& keys,
    const std::vector<std::string>& history, const std::filesystem::path& commune_dir,
    std::chrono::nanoseconds bound, const std::function<void(std::chrono::milliseconds)>& pause = {});

}  // namespace kyt::psyche
