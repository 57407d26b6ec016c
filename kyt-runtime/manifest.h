#pragma once
// The adapter manifest model: the records that `manifest.toml` is read into,
// their value-tree writers, and the session-role list.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-runtime/manifest_enums.h"
#include "kyt-runtime/runtime_error.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime {

using Text = std::string;
using TextList = std::vector<std::string>;
using OptText = std::optional<std::string>;

// [adapter]
struct Adapter {
  Text name;
  AdapterKind kind = AdapterKind::harness;
  Text version;
  Text min_kyt_core_version;
  TextList hostable_types;
  OptText shortcut_basename;
  TextList host_binaries;

  // The field that `key` names (whole key, byte for byte), or nothing.
  static std::optional<std::size_t> field_from_key(std::string_view key);
  TomlValue to_value() const;
  bool operator==(const Adapter&) const = default;
};

// [identity]
struct Identity {
  SessionIdSource session_id_source = SessionIdSource::post_spawn;
  OptText parent_ancestor_name;

  TomlValue to_value() const;
  bool operator==(const Identity&) const = default;
};

// [session.<role>]
struct SessionRole {
  Text command;
  OptText cwd;
  OptText recursion_guard_env;
  bool detach = false;
  TextList env_remove;
  TextList keys;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  TomlValue to_value() const;
  bool operator==(const SessionRole&) const = default;
};

// [session]
struct Session {
  OptText commune_dir;
  OptText signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  // True when none of the nine keys is set.
  bool empty() const;
  TomlValue to_value() const;
  bool operator==(const Session&) const = default;
};

// The declared roles of `session` as (name, role) pairs in the order self,
// resume, psyche_init, psyche_resume, echo_commune, signoff, notif; absent
// roles are left out.
std::vector<std::pair<std::string_view, const SessionRole*>> session_roles(const Session& session);

// [message-idle-translation-binary]
struct IdleTranslationBinary {
  OptText command;
  OptText path;

  TomlValue to_value() const;
  bool operator==(const IdleTranslationBinary&) const = default;
};

// [shell.capabilities.<op>]
struct ShellCapability {
  TextList args;
  ShellApproval require_approval = ShellApproval::none;
  OptText class_key;

  TomlValue to_value() const;
  bool operator==(const ShellCapability&) const = default;
};
using ShellCapabilityMap = std::map<std::string, ShellCapability>;

// [shell.sensory]
struct Sensory {
  TextList types;
  TomlValue to_value() const;
  bool operator==(const Sensory&) const = default;
};

// [shell.drive]
struct Drive {
  TextList types;
  TomlValue to_value() const;
  bool operator==(const Drive&) const = default;
};

// [shell.tunnel]
struct Tunnel {
  bool enable = false;
  OptText protocol;
  TomlValue to_value() const;
  bool operator==(const Tunnel&) const = default;
};

// [shell]
struct Shell {
  Text spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  OptText pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  OptText wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::none;
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::reject;
  ShellCapabilityMap capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  // Fails only for a `close_timeout_ms` beyond the range of a TOML integer.
  std::expected<TomlValue, RuntimeError> to_value() const;
  bool operator==(const Shell&) const = default;
};

// [update.post]
struct UpdatePost {
  Text command;
  bool self_verifies = false;
  TomlValue to_value() const;
  bool operator==(const UpdatePost&) const = default;
};

// [update]
struct Update {
  UpdateAvenue avenue = UpdateAvenue::delegated;
  OptText command;
  OptText repo;
  OptText path_regex;
  OptText asset;
  OptText signing_key;
  bool self_verifies = false;
  OptText uninstall;
  OptText message;
  std::optional<UpdatePost> post;
  Transport transport = Transport::auto_select;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  TomlValue to_value() const;
  bool operator==(const Update&) const = default;
};

// [digest]
struct DigestSection {
  DigestStrategy strategy = DigestStrategy::locate_normalize;
  Text extractor;
  OptText source;
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  // Fails only for an integer beyond the range of a TOML integer.
  std::expected<TomlValue, RuntimeError> to_value() const;
  bool operator==(const DigestSection&) const = default;
};

// [history]
struct History {
  HistoryStrategy strategy = HistoryStrategy::fetcher;
  OptText fetcher;
  OptText locate_template;
  OptText normalize_command;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  TomlValue to_value() const;
  bool operator==(const History&) const = default;
};

// [inject]
struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  TomlValue to_value() const;
  bool operator==(const Inject&) const = default;
};

// [hooks.<name>]
struct Hook {
  Text fires;
  TextList reads;
  bool can_inject = false;
  TomlValue to_value() const;
  bool operator==(const Hook&) const = default;
};

// [[hints]]
struct Hint {
  TextList keywords;
  Text text;
  bool regex = false;
  TomlValue to_value() const;
  bool operator==(const Hint&) const = default;
};

// [env.<NAME>]
struct EnvVar {
  EnvDirection direction = EnvDirection::inject;
  OptText value;
  OptText channel;
  TomlValue to_value() const;
  bool operator==(const EnvVar&) const = default;
};

// The whole manifest: fourteen sections, of which only `adapter` is required.
struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<DigestSection> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, TomlValue> profiles;
  std::map<std::string, TomlValue> strings;
  std::vector<Hint> hints;

  static std::optional<std::size_t> field_from_key(std::string_view key);
  bool operator==(const Manifest&) const = default;
};

// `manifest` as a value-tree table, each section through its writer: optional
// sections only when present, maps and `hints` only when not empty, `session`
// only when one of its keys is set. Fails only for an integer beyond the range
// of a TOML integer.
std::expected<TomlValue, RuntimeError> manifest_to_value(const Manifest& manifest);

}  // namespace kyt::runtime
