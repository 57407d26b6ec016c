#pragma once
// For black-box tests of the endpoint verbs: perches, listener rows and
// registry snapshots written straight into a test's data home, the way the
// daemon and other nodes leave them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "test-support/kyt_env.h"

namespace kyt::testing {

// Registers in `env` a harness adapter `name` (from <root>/src/<name>) whose
// session runs `script` as host.sh with the endpoint id as its argument,
// `extra` added to its manifest; what `kyt adapter add` said.
inline ProcessResult add_script_adapter(KytEnv& env, const std::string& name, const std::string& script,
                                        const std::string& extra = "") {
  namespace fs = std::filesystem;
  const fs::path dir = env.root() / "src" / name;
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"" << name << "\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                                          "min_kyt_core_version = \"0.1\"\n\n[session.self]\n"
                                          "command = \"host.sh {id}\"\n"
                                       << extra;
  std::ofstream(dir / "host.sh") << script;
  fs::permissions(dir / "host.sh", fs::perms::owner_all, fs::perm_options::add);
  return env.run({"adapter", "add", dir.string()});
}

// The status word `kyt endpoint list` shows for `id` in `env` (OFFLINE,
// UNBOUND or ONLINE), empty when it is not listed.
inline std::string listed_status(KytEnv& env, const std::string& id) {
  auto r = env.run({"endpoint", "list"}, EnvOverrides{{"NO_COLOR", "1"}});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + id + " ") == std::string::npos) continue;
    for (const char* word : {"OFFLINE", "UNBOUND", "ONLINE"})
      if (line.find(word) != std::string::npos) return word;
  }
  return "";
}

// Writes the perch of `id` in `env`: an idle endpoint (a dead pid, status
// "offline") changed by `edit`.
inline void write_perch(const KytEnv& env, const std::string& id,
                        const std::function<void(store::InfoJson&)>& edit = {},
                        std::optional<std::string> parent = std::nullopt) {
  auto scope = env.enter();
  const std::filesystem::path perch = parent ? store::perch_dir(id, *parent) : store::perch_dir(id);
  std::filesystem::create_directories(perch);
  store::InfoJson info = store::InfoJson::new_record(id, "1", dead_pid(), "", "ready_agent");
  info.status = "offline";
  if (edit) edit(info);
  ASSERT_TRUE(store::write_info_json(perch, info));
}

inline std::optional<store::InfoJson> read_perch(const KytEnv& env, const std::string& id) {
  auto scope = env.enter();
  return store::read_info_json(store::perch_dir(id));
}

// A listening endpoint: its ready marker and its listener row.
inline void mark_listening(const KytEnv& env, const std::string& id) {
  auto scope = env.enter();
  std::ofstream(store::ready_marker_path(id)) << "";
  ASSERT_TRUE(store::AgentRegistry::register_agent(id, "127.0.0.1:9", store::ulkery_dir()));
}

inline bool has_listener_row(const KytEnv& env, const std::string& id) {
  auto scope = env.enter();
  return store::AgentRegistry::row_of(id, store::ulkery_dir()).has_value();
}

// One registry row of an endpoint on `node`.
inline proto::Instance instance_on(const std::string& node, proto::InstanceStatus status,
                                   std::optional<std::string> label = std::nullopt) {
  proto::Instance i;
  i.node = node;
  i.epoch = 1;
  i.status = status;
  i.node_label = std::move(label);
  return i;
}

// Replaces the registry snapshot of `subnet` in `env`.
inline void write_snapshot(const KytEnv& env, const std::string& subnet, const proto::SubnetRegistry& registry) {
  const std::filesystem::path dir = env.kyt_home() / "identity" / "registry";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / (subnet + ".json")) << proto::subnet_registry_text(registry);
}

}  // namespace kyt::testing
