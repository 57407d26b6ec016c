#pragma once
// Session roles of a harness manifest ([session.<role>]) run as child
// processes: the role's command template filled and split into an argument
// vector, its program resolved against the adapter folder, its working folder
// and environment set; and the check of a manifest's role templates before it
// is registered.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/child_process.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-runtime/command_template.h"
#include "kyt-runtime/manifest.h"
#include "kyt-runtime/manifest_validate.h"

namespace kyt::runtime {

// True for the 13 keys that the system can fill in a template.
bool is_fillable_key(std::string_view key);

// is_fillable_key, and for the role "notif" also notif_id, notif_from,
// notif_subnet and notif_body.
bool role_can_fill(std::string_view role, std::string_view key);

// The declared role of that name, or NoRole.
std::expected<const SessionRole*, LaunchError> find_session_role(const Manifest& manifest, std::string_view role);

// A started role that the caller owns.
struct SpawnedRole {
  platform::ChildProcess child;
  std::uint32_t pid = 0;
};

// Runs the roles of one manifest.
class RoleLauncher {
 public:
  virtual ~RoleLauncher() = default;
  // Starts the role with no standard streams and leaves it running on its
  // own; returns its process id as soon as it has started.
  virtual std::expected<std::uint32_t, LaunchError> spawn_role_detached(std::string_view role,
                                                                        const SubstitutionMap& keys) const = 0;
  // Starts the role with no standard streams; the caller owns the child.
  virtual std::expected<SpawnedRole, LaunchError> spawn_role(std::string_view role,
                                                             const SubstitutionMap& keys) const = 0;
  // Runs the role with `input` (when given) on its standard input and waits
  // at most `bound`; the full output and exit code, or Timeout after its
  // process group was killed.
  virtual std::expected<BoundedOutput, LaunchError> run_role_with_input(
      std::string_view role, const SubstitutionMap& keys, std::chrono::nanoseconds bound,
      const std::optional<std::string>& input) const = 0;
  // run_role_with_input without input.
  virtual std::expected<BoundedOutput, LaunchError> run_role_bounded(std::string_view role, const SubstitutionMap& keys,
                                                                     std::chrono::nanoseconds bound) const = 0;
};

// A role ready to start.
struct RoleCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // the caller's folder when absent
  std::vector<std::string> env;              // "NAME=value", complete
  std::string command_text;                  // the role's command filled, as written
};

// The launcher of one manifest (profile already applied).
class ManifestRoleLauncher final : public RoleLauncher {
 public:
  ManifestRoleLauncher(Manifest manifest, std::optional<std::filesystem::path> adapter_dir);
  // A copy whose children start in `cwd` when their role has no cwd of its own.
  ManifestRoleLauncher with_cwd(std::filesystem::path cwd) const;
  // A copy that sets these variables in every child.
  ManifestRoleLauncher with_env(std::map<std::string, std::string> env) const;
  // A copy that fills {adapter_name} with `name`.
  ManifestRoleLauncher with_adapter_name(std::string name) const;

  const Manifest& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& adapter_dir() const { return adapter_dir_; }
  const std::optional<std::string>& adapter_name() const { return adapter_name_; }
  const std::optional<std::filesystem::path>& default_cwd() const { return default_cwd_; }
  const std::map<std::string, std::string>& extra_env() const { return extra_env_; }

  std::expected<std::uint32_t, LaunchError> spawn_role_detached(std::string_view role,
                                                                const SubstitutionMap& keys) const override;
  std::expected<SpawnedRole, LaunchError> spawn_role(std::string_view role, const SubstitutionMap& keys) const override;
  std::expected<BoundedOutput, LaunchError> run_role_with_input(std::string_view role, const SubstitutionMap& keys,
                                                                std::chrono::nanoseconds bound,
                                                                const std::optional<std::string>& input) const override;
  std::expected<BoundedOutput, LaunchError> run_role_bounded(std::string_view role, const SubstitutionMap& keys,
                                                             std::chrono::nanoseconds bound) const override;

 private:
  std::expected<platform::ChildProcess, LaunchError> start(std::string_view role, const SubstitutionMap& keys, bool piped,
                                                 bool with_input, bool detached, std::string* command_text) const;

  Manifest manifest_;
  std::optional<std::filesystem::path> adapter_dir_;
  std::optional<std::string> adapter_name_;
  std::optional<std::filesystem::path> default_cwd_;
  std::map<std::string, std::string> extra_env_;
};

// The role's command for `keys` plus {adapter_dir} and {adapter_name} from the
// launcher: UnknownKey for a placeholder without a value (in `command`, or in
// `cwd` with the cwd text as the command), EmptyCommand for no words.
std::expected<RoleCommand, LaunchError> build_role_command(const ManifestRoleLauncher& launcher,
                                                           const SessionRole& role, const SubstitutionMap& keys);

// Success, or the invalid-manifest error of the first role template, declared
// key, env_remove entry or [env] value that the system could not fill. The
// retired psyche_init role only gets MANIFEST_DEAD_KEY lines on standard error.
std::expected<void, ManifestError> validate_session_templates(const Manifest& manifest);

// The keys of a role's command, cwd and declared keys that the role cannot
// fill, in that order, repeats kept.
std::vector<std::string> dead_role_keys(std::string_view role_name, const SessionRole& role);

}  // namespace kyt::runtime
