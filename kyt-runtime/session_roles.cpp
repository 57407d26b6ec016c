/*
 * Runs the session roles of a manifest as child processes and, separately, checks that their
 * templates use only keys that can be filled. Every launch takes one path: the role is looked up
 * by name, its command, folder and environment are built, and the process is spawned; the public
 * entry points differ in pipes, session and who keeps or waits for the child. Launchers are
 * configured by chaining calls that return changed copies. A launch does not run the validation:
 * it accepts any placeholder for which the caller passes a value.
 */
#include "kyt-runtime/session_roles.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyt-platform/platform_error.h"
#include "kyt-runtime/adapter_files.h"

namespace kyt::runtime {
namespace fs = std::filesystem;
namespace {

// Listing a key here only makes validation accept it. At launch, adapter_dir and adapter_name can
// come from the launcher, while the others must be in the caller's map, or a role that uses them
// fails to start.
constexpr auto kFillable = std::to_array<std::string_view>(
    {"id", "node", "subnet", "source", "session_id", "parent_pid", "link_token", "agent_type", "adapter_dir",
     "adapter_name", "session_name", "parent_session_id", "psyche_context_file"});
constexpr auto kNotifKeys = std::to_array<std::string_view>({"notif_id", "notif_from", "notif_subnet", "notif_body"});

// "NAME=value" entries without NAME.
void unset_env(std::vector<std::string>& env, std::string_view name) {
  // The '=' must follow the name directly, so removing KEEP drops "KEEP=x" but leaves "KEEPER=x".
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
  });
}

// Dropping the old entry first keeps one entry per name; with two, the value a child sees would
// depend on how it searches its environment.
void set_env(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  unset_env(env, name);
  env.push_back(fmt::format("{}={}", name, value));
}

using Fail = std::expected<void, ManifestError>;

Fail role_fail(std::string message) { return std::unexpected(ManifestError::invalid(std::move(message))); }

// The template checks of one live role (every role but psyche_init).
Fail check_role(const Manifest& m, std::string_view name, const SessionRole& role) {
  // The command comes first, so its error is the one reported when both templates are bad. The
  // views point into the role and are used only within this call.
  std::vector<std::pair<std::string_view, std::string_view>> fields{{"command", role.command}};
  if (role.cwd) fields.emplace_back("cwd", *role.cwd);
  for (const auto& [field, text] : fields) {
    // This has to come before the key check: template_keys does not report a placeholder that is
    // never closed, so a text like "{id" would otherwise pass.
    if (has_unterminated_brace(text)) {
      return role_fail(
          fmt::format("[session.{}] {}: unterminated `{{` — every placeholder needs a closing `}}`", name, field));
    }
    for (const std::string& key : template_keys(text)) {
      if (role_can_fill(name, key)) continue;
      return role_fail(fmt::format(
          "[session.{}] {}: `{{{}}}` is not a substitution key kyt-core can fill for this role — retired or "
          "misspelled? (`adapter add`/`update` refuses it before registering)",
          name, field, key));
    }
  }
  // Declared keys are bare names, not templates, so they are checked without extracting
  // placeholders.
  for (const std::string& key : role.keys) {
    if (role_can_fill(name, key)) continue;
    return role_fail(fmt::format(
        "[session.{}] keys: declared `{{{}}}` is not a substitution key kyt-core can fill for this role", name, key));
  }
  // Only a variable that the manifest declares with direction "read" conflicts. One that is not
  // declared, or is declared "inject", may be stripped.
  for (const std::string& var : role.env_remove) {
    const auto entry = m.env.find(var);
    if (entry == m.env.end() || entry->second.direction != EnvDirection::read) continue;
    return role_fail(fmt::format(
        "[session.{}] env_remove strips `{}`, but [env.{}] is direction = \"read\" (captured + threaded onto the "
        "spawn env) — a var cannot be both stripped and threaded",
        name, var, var));
  }
  return {};
}

// The notices of the retired psyche_init role.
void warn_retired(const Manifest& m, std::string_view name, const SessionRole& role) {
  // Leftovers in the retired role give notices instead of an error, so a manifest that still
  // carries them stays valid.
  for (const std::string& key : dead_role_keys(name, role)) {
    notice(fmt::format(
        "MANIFEST_DEAD_KEY:{}: [session.{}] references `{{{}}}`, not a fillable key — this role is retired (never "
        "spawned); remove the dead reference",
        m.adapter.name, name, key));
  }
  // An unclosed placeholder is not among the dead keys above, hence its own notice; there is one
  // even if both command and cwd are affected.
  if (has_unterminated_brace(role.command) || (role.cwd && has_unterminated_brace(*role.cwd))) {
    notice(fmt::format(
        "MANIFEST_DEAD_KEY:{}: [session.{}] has an unterminated `{{` — this role is retired (never spawned); fix or "
        "remove the template",
        m.adapter.name, name));
  }
}

}  // namespace

bool is_fillable_key(std::string_view key) {
  return std::find(kFillable.begin(), kFillable.end(), key) != kFillable.end();
}

// The role "notif" gets its four keys on top of the general ones. {notif_body} is thus accepted
// there and refused in, say, signoff.
bool role_can_fill(std::string_view role, std::string_view key) {
  if (is_fillable_key(key)) return true;
  return role == "notif" && std::find(kNotifKeys.begin(), kNotifKeys.end(), key) != kNotifKeys.end();
}

// Success gives a pointer to the role, not a copy, so the manifest must outlive the result.
std::expected<const SessionRole*, LaunchError> find_session_role(const Manifest& manifest, std::string_view role) {
  for (const auto& [name, r] : session_roles(manifest.session)) {
    if (name == role) return r;
  }
  return std::unexpected(LaunchError::no_role_named(std::string(role)));
}

ManifestRoleLauncher::ManifestRoleLauncher(Manifest manifest, std::optional<fs::path> adapter_dir)
    : manifest_(std::move(manifest)), adapter_dir_(std::move(adapter_dir)) {}

ManifestRoleLauncher ManifestRoleLauncher::with_cwd(fs::path cwd) const {
  ManifestRoleLauncher copy = *this;
  copy.default_cwd_ = std::move(cwd);
  return copy;
}

// The given map replaces the earlier one: after two calls in a chain only the variables of the
// second are set.
ManifestRoleLauncher ManifestRoleLauncher::with_env(std::map<std::string, std::string> env) const {
  ManifestRoleLauncher copy = *this;
  copy.extra_env_ = std::move(env);
  return copy;
}

ManifestRoleLauncher ManifestRoleLauncher::with_adapter_name(std::string name) const {
  ManifestRoleLauncher copy = *this;
  copy.adapter_name_ = std::move(name);
  return copy;
}

std::expected<RoleCommand, LaunchError> build_role_command(const ManifestRoleLauncher& launcher,
                                                           const SessionRole& role, const SubstitutionMap& keys) {
  // Works on a copy because the launcher's adapter values are added to it, and the caller's map
  // must stay as it was.
  SubstitutionMap filled = keys;
  set_adapter_substitutions(filled, launcher.adapter_dir(), launcher.adapter_name());
  auto words = expand_command_template(role.command, filled);
  if (!words) return std::unexpected(std::move(words.error()));
  // This catches a command without words. A command of two quotes is one empty word, passes here
  // and fails later at the spawn.
  if (words->empty()) return std::unexpected(LaunchError::empty());
  RoleCommand cmd;
  // Without an adapter folder there is nothing to resolve against, so the first word is used as it
  // stands.
  cmd.program = launcher.adapter_dir() ? resolve_program((*words)[0], *launcher.adapter_dir()) : (*words)[0];
  cmd.args.assign(words->begin() + 1, words->end());
  // The role's own cwd comes before the launcher's default. If its template lacks a value the
  // launch fails; it does not fall back to the default folder.
  if (role.cwd) {
    auto cwd = substitute_keys(*role.cwd, filled);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    cmd.cwd = fs::path(*cwd);
  } else if (launcher.default_cwd()) {
    cmd.cwd = *launcher.default_cwd();
  }
  cmd.env = platform::current_environment();
  // The order decides who wins: inherited variables are stripped first, then the launcher's are
  // set, then the guard. A KEEP that is both in env_remove and in the launcher's map therefore
  // reaches the child with the map's value, and the guard is "1" whatever was set before.
  for (const std::string& name : role.env_remove) unset_env(cmd.env, name);
  for (const auto& [name, value] : launcher.extra_env()) set_env(cmd.env, name, value);
  if (role.recursion_guard_env) set_env(cmd.env, *role.recursion_guard_env, "1");
  // The command is filled a second time as one string for messages, since the split words no
  // longer show how it was written.
  auto text = substitute_keys(role.command, filled);
  cmd.command_text = text ? std::move(*text) : role.command;
  return cmd;
}

std::expected<platform::ChildProcess, LaunchError> ManifestRoleLauncher::start(std::string_view role, const SubstitutionMap& keys,
                                                                     bool piped, bool with_input, bool detached,
                                                                     std::string* command_text) const {
  // All launches meet here. The flags choose the pipes and whether the child gets a session of its
  // own; command_text may be null when the caller has no use for it.
  auto found = find_session_role(manifest_, role);
  if (!found) return std::unexpected(std::move(found.error()));
  auto cmd = build_role_command(*this, **found, keys);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  if (command_text != nullptr) *command_text = cmd->command_text;
  platform::SpawnSpec launch;
  launch.program = std::move(cmd->program);
  launch.args = std::move(cmd->args);
  launch.cwd = std::move(cmd->cwd);
  launch.env = std::move(cmd->env);
  launch.pipe_stdin = with_input;
  launch.pipe_output = piped;
  launch.new_session = detached;
  auto child = platform::ChildProcess::spawn(launch);
  if (!child) return std::unexpected(LaunchError::spawn_failed(platform::os_error_text(child.error().err)));
  return std::move(*child);
}

std::expected<std::uint32_t, LaunchError> ManifestRoleLauncher::spawn_role_detached(std::string_view role,
                                                                                    const SubstitutionMap& keys) const {
  auto child = start(role, keys, false, false, true, nullptr);
  if (!child) return std::unexpected(std::move(child.error()));
  // The pid is read while the handle still holds the child, before release() gives it up.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  child->release();
  return pid;
}

std::expected<SpawnedRole, LaunchError> ManifestRoleLauncher::spawn_role(std::string_view role,
                                                                         const SubstitutionMap& keys) const {
  auto child = start(role, keys, false, false, false, nullptr);
  if (!child) return std::unexpected(std::move(child.error()));
  // Taken before the child is moved: braced initialisers run left to right, so a read inside them
  // would come after the move.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  return SpawnedRole{std::move(*child), pid};
}

std::expected<BoundedOutput, LaunchError> ManifestRoleLauncher::run_role_with_input(
    std::string_view role, const SubstitutionMap& keys, std::chrono::nanoseconds bound,
    const std::optional<std::string>& input) const {
  std::string command_text;
  // A stdin pipe is opened whenever input was given, even an empty string. The filled command is
  // fetched for wait_bounded, whose timeout message quotes it.
  auto child = start(role, keys, true, input.has_value(), false, &command_text);
  if (!child) return std::unexpected(std::move(child.error()));
  return wait_bounded(*child, bound, command_text, input);
}

std::expected<BoundedOutput, LaunchError> ManifestRoleLauncher::run_role_bounded(std::string_view role,
                                                                                 const SubstitutionMap& keys,
                                                                                 std::chrono::nanoseconds bound) const {
  return run_role_with_input(role, keys, bound, std::nullopt);
}

// Stops at the first problem, roles before [env] values, so a manifest with several faults shows
// them one at a time.
std::expected<void, ManifestError> validate_session_templates(const Manifest& m) {
  for (const auto& [name, role] : session_roles(m.session)) {
    if (name == "psyche_init") {
      warn_retired(m, name, *role);
      continue;
    }
    if (Fail checked = check_role(m, name, *role); !checked) return checked;
  }
  // Values are checked whatever the variable's direction. They belong to no role, so the general
  // key list applies and {notif_id} is refused here.
  for (const auto& [name, var] : m.env) {
    if (!var.value) continue;
    if (has_unterminated_brace(*var.value)) {
      return role_fail(
          fmt::format("[env.{}] value: unterminated `{{` — every placeholder needs a closing `}}`", name));
    }
    for (const std::string& key : template_keys(*var.value)) {
      if (is_fillable_key(key)) continue;
      return role_fail(fmt::format(
          "[env.{}] value: `{{{}}}` is not a substitution key kyt-core can fill (retired or misspelled?)", name, key));
    }
  }
  return {};
}

// Collects everything first and then drops what the role can fill: a command "x {bogus} {id}" with
// the declared key "nope" leaves bogus and nope.
std::vector<std::string> dead_role_keys(std::string_view role_name, const SessionRole& role) {
  std::vector<std::string> keys = template_keys(role.command);
  if (role.cwd) {
    auto more = template_keys(*role.cwd);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  keys.insert(keys.end(), role.keys.begin(), role.keys.end());
  std::erase_if(keys, [&](const std::string& k) { return role_can_fill(role_name, k); });
  return keys;
}

}  // namespace kyt::runtime
