// Writing a manifest as a value tree, section by section. Each writer leaves
// out what its reader restores as a default, so reading the written table
// back gives the same record.
#include <fmt/format.h>

#include <limits>

#include "kyt-runtime/manifest.h"

namespace kyt::runtime {
namespace {

using Table = TomlValue::Table;

// Turns a manifest record into a tree of TOML tables, from the top down: manifest_to_value asks
// each section for its own table and hangs it under the section's key. Small helpers leave out
// unset texts and empty lists and turn enums into their spellings. TOML integers are signed, so a
// large unsigned number may not fit; the shell and digest sections therefore return an expected,
// and manifest_to_value passes their error up instead of a partial tree.
void put_text(Table& t, std::string_view key, const OptText& v) {
  // Tests presence, not content: a text set to "" is still written, because validation tells an
  // empty value from a missing one.
  if (v) t.emplace(key, *v);
}

// An empty list leaves no key behind, so an absent list and an empty one are written alike.
void put_list(Table& t, std::string_view key, const TextList& v) {
  if (v.empty()) return;
  TomlValue::Array a(v.begin(), v.end());
  t.emplace(key, std::move(a));
}

// The spelling is copied into a string of its own, which the tree then owns.
template <class E>
TomlValue word(E v) {
  return TomlValue(std::string(spelling(v)));
}

// Puts an unsigned integer as a TOML integer; false when it does not fit.
bool put_integer(Table& t, std::string_view key, std::uint64_t v) {
  // Compared as unsigned before the cast: 9223372036854775807 still fits, while one more returns
  // false with the table untouched. Without the check the cast would turn that number negative.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  t.emplace(key, static_cast<std::int64_t>(v));
  return true;
}

// Quotes the unsigned number as it was, so callers pass the original value and not a converted
// one.
std::string out_of_range(std::uint64_t v) {
  return fmt::format("integer {} is beyond the range of a TOML integer", v);
}

}  // namespace

TomlValue Adapter::to_value() const {
  Table t;
  t.emplace("name", name);
  t.emplace("kind", word(kind));
  t.emplace("version", version);
  t.emplace("min_kyt_core_version", min_kyt_core_version);
  put_list(t, "hostable_types", hostable_types);
  put_text(t, "shortcut_basename", shortcut_basename);
  put_list(t, "host_binaries", host_binaries);
  return t;
}

TomlValue Identity::to_value() const {
  Table t;
  t.emplace("session_id_source", word(session_id_source));
  put_text(t, "parent_ancestor_name", parent_ancestor_name);
  return t;
}

TomlValue SessionRole::to_value() const {
  Table t;
  t.emplace("command", command);
  put_text(t, "cwd", cwd);
  put_text(t, "recursion_guard_env", recursion_guard_env);
  t.emplace("detach", detach);
  put_list(t, "env_remove", env_remove);
  put_list(t, "keys", keys);
  return t;
}

TomlValue Session::to_value() const {
  Table t;
  put_text(t, "commune_dir", commune_dir);
  put_text(t, "signoff_dir", signoff_dir);
  // Each role becomes a sub-table under its own name. The pointer is used without a check, so
  // session_roles must yield only roles that exist.
  for (const auto& [name, role] : session_roles(*this)) t.emplace(name, role->to_value());
  return t;
}

TomlValue IdleTranslationBinary::to_value() const {
  Table t;
  put_text(t, "command", command);
  put_text(t, "path", path);
  return t;
}

TomlValue ShellCapability::to_value() const {
  Table t;
  put_list(t, "args", args);
  // The default `none` is left out, so the written table shows an approval key just when there is
  // a gate.
  if (require_approval != ShellApproval::none) t.emplace("require_approval", word(require_approval));
  put_text(t, "class_key", class_key);
  return t;
}

TomlValue Sensory::to_value() const {
  Table t;
  put_list(t, "types", types);
  return t;
}

TomlValue Drive::to_value() const {
  Table t;
  put_list(t, "types", types);
  return t;
}

TomlValue Tunnel::to_value() const {
  Table t;
  t.emplace("enable", enable);
  put_text(t, "protocol", protocol);
  return t;
}

// Fails only when close_timeout_ms exceeds the TOML integer range; the table built so far is then
// dropped.
std::expected<TomlValue, RuntimeError> Shell::to_value() const {
  Table t;
  t.emplace("spawn", spawn);
  t.emplace("ephemeral", ephemeral);
  if (broadcast) t.emplace("broadcast", word(*broadcast));
  if (command_receipt) t.emplace("command_receipt", word(*command_receipt));
  put_text(t, "pre_close", pre_close);
  // The left side guards the right: an unset timeout skips put_integer and is no error, so the
  // body runs only for a value that is set and too large.
  if (close_timeout_ms && !put_integer(t, "close_timeout_ms", *close_timeout_ms)) {
    return std::unexpected(out_of_range(*close_timeout_ms));
  }
  t.emplace("persistent", persistent);
  put_text(t, "wake_command", wake_command);
  t.emplace("can_shutdown", can_shutdown);
  if (require_approval != ShellApproval::none) t.emplace("require_approval", word(require_approval));
  if (max_instances_per_owner) {
    t.emplace("max_instances_per_owner", static_cast<std::int64_t>(*max_instances_per_owner));
  }
  // Only `approve` is written; any other setting is expressed by the missing key.
  if (over_cap == OverCap::approve) t.emplace("over_cap", word(over_cap));
  if (!capabilities.empty()) {
    Table caps;
    for (const auto& [op, cap] : capabilities) caps.emplace(op, cap.to_value());
    t.emplace("capabilities", std::move(caps));
  }
  if (!sensory.types.empty()) t.emplace("sensory", sensory.to_value());
  if (!drive.types.empty()) t.emplace("drive", drive.to_value());
  // A protocol label on a disabled tunnel is written as well. Dropping it would lose data and
  // would hide the combination from the validation rule that refuses it.
  if (tunnel.enable || tunnel.protocol) t.emplace("tunnel", tunnel.to_value());
  return TomlValue(std::move(t));
}

TomlValue UpdatePost::to_value() const {
  Table t;
  t.emplace("command", command);
  t.emplace("self_verifies", self_verifies);
  return t;
}

TomlValue Update::to_value() const {
  Table t;
  t.emplace("avenue", word(avenue));
  put_text(t, "command", command);
  put_text(t, "repo", repo);
  put_text(t, "path_regex", path_regex);
  put_text(t, "asset", asset);
  put_text(t, "signing_key", signing_key);
  t.emplace("self_verifies", self_verifies);
  put_text(t, "uninstall", uninstall);
  put_text(t, "message", message);
  if (post) t.emplace("post", post->to_value());
  // Automatic selection is expressed by leaving the key out.
  if (transport != Transport::auto_select) t.emplace("transport", word(transport));
  return t;
}

// Two numbers can fail here, window_turns and arg_truncation; the first one that does not fit is
// reported.
std::expected<TomlValue, RuntimeError> DigestSection::to_value() const {
  Table t;
  t.emplace("strategy", word(strategy));
  t.emplace("extractor", extractor);
  put_text(t, "source", source);
  if (window_turns && !put_integer(t, "window_turns", *window_turns)) {
    return std::unexpected(out_of_range(*window_turns));
  }
  if (arg_truncation && !put_integer(t, "arg_truncation", *arg_truncation)) {
    return std::unexpected(out_of_range(*arg_truncation));
  }
  // Asks whether the setting is present, so a set value is written whatever it is.
  if (sprint_collapse) t.emplace("sprint_collapse", *sprint_collapse);
  return std::expected<TomlValue, RuntimeError>(std::in_place, std::move(t));
}

TomlValue History::to_value() const {
  Table t;
  t.emplace("strategy", word(strategy));
  put_text(t, "fetcher", fetcher);
  put_text(t, "locate_template", locate_template);
  put_text(t, "normalize_command", normalize_command);
  return t;
}

TomlValue Inject::to_value() const {
  Table t;
  // Pairs each key with a pointer to its list so that one loop serves both without copying them.
  // put_list does not suit here, as every method has to be spelled first.
  for (const auto& [key, list] : {std::pair{"activity", &activity}, std::pair{"idle", &idle}}) {
    if (list->empty()) continue;
    TomlValue::Array a;
    for (InjectMethod m : *list) a.push_back(word(m));
    t.emplace(key, std::move(a));
  }
  return t;
}

TomlValue Hook::to_value() const {
  Table t;
  t.emplace("fires", fires);
  put_list(t, "reads", reads);
  t.emplace("can_inject", can_inject);
  return t;
}

TomlValue Hint::to_value() const {
  Table t;
  put_list(t, "keywords", keywords);
  t.emplace("text", text);
  t.emplace("regex", regex);
  return t;
}

TomlValue EnvVar::to_value() const {
  Table t;
  t.emplace("direction", word(direction));
  put_text(t, "value", value);
  put_text(t, "channel", channel);
  return t;
}

// The adapter table is always written. Maps and lists appear only when they hold something, while
// an optional section appears whenever it is set, even if its own table turns out empty.
std::expected<TomlValue, RuntimeError> manifest_to_value(const Manifest& m) {
  Table t;
  t.emplace("adapter", m.adapter.to_value());
  if (!m.hooks.empty()) {
    Table hooks;
    for (const auto& [name, hook] : m.hooks) hooks.emplace(name, hook.to_value());
    t.emplace("hooks", std::move(hooks));
  }
  if (!m.session.empty()) t.emplace("session", m.session.to_value());
  if (!m.env.empty()) {
    Table env;
    for (const auto& [name, var] : m.env) env.emplace(name, var.to_value());
    t.emplace("env", std::move(env));
  }
  if (m.history) t.emplace("history", m.history->to_value());
  if (m.digest) {
    // The digest is converted before it is inserted, so a number out of range ends the whole
    // conversion with that error.
    auto d = m.digest->to_value();
    if (!d) return std::unexpected(d.error());
    t.emplace("digest", std::move(*d));
  }
  if (m.inject) t.emplace("inject", m.inject->to_value());
  if (m.message_idle_translation_binary) {
    // The TOML key is spelled with hyphens, unlike the field; writing underscores would not match
    // the section name the manifest texts use.
    t.emplace("message-idle-translation-binary", m.message_idle_translation_binary->to_value());
  }
  if (m.identity) t.emplace("identity", m.identity->to_value());
  if (m.update) t.emplace("update", m.update->to_value());
  if (m.shell) {
    auto s = m.shell->to_value();
    if (!s) return std::unexpected(s.error());
    t.emplace("shell", std::move(*s));
  }
  // Profile overlays are already value trees and are copied as they are, without being checked or
  // merged.
  if (!m.profiles.empty()) t.emplace("profiles", Table(m.profiles.begin(), m.profiles.end()));
  if (!m.strings.empty()) t.emplace("strings", Table(m.strings.begin(), m.strings.end()));
  // Hints have no names of their own, so they form an array of tables that keeps their order.
  if (!m.hints.empty()) {
    TomlValue::Array hints;
    for (const Hint& h : m.hints) hints.push_back(h.to_value());
    t.emplace("hints", std::move(hints));
  }
  return TomlValue(std::move(t));
}

}  // namespace kyt::runtime
