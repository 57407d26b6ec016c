#pragma once
// What an owner can see of its shells: its instances, the shell adapters it
// could instantiate on this node and those other member nodes advertise, as
// rows or as the one "shell context" text that briefs a session.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-proto/subnet_registry.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-store/shell_info_store.h"

namespace kyt::shell {

struct ShellListing {
  std::vector<store::ShellInstance> instances;                           // by shell name
  std::vector<std::pair<std::string, runtime::Broadcast>> local_adapters;  // adapter list order
  std::vector<std::pair<std::string, std::string>> remote_adapters;     // (adapter, node id), sorted
  // "cannot read <folder>: <OS error>" when the instances could not be
  // listed: then `instances` is not known to be all of them.
  std::optional<std::string> unreadable;
};

ShellListing list_local_shells(const std::filesystem::path& root, std::string_view owner,
                               const std::vector<runtime::LoadedAdapter>& adapters);

// Also the shell adapters other nodes advertise in the snapshots (subnet
// name -> snapshot): rows of `local_node` and Offline rows do not count, nor
// names instantiable here. Names and node ids from other nodes lose their
// control characters.
ShellListing list_shells_with_remote(const std::filesystem::path& root, std::string_view owner,
                                     const std::vector<runtime::LoadedAdapter>& adapters,
                                     const std::map<std::string, proto::SubnetRegistry>& snapshots,
                                     std::string_view local_node);

// "<name> (<adapter>), <status>" or "<alias> → <name> (<adapter>), <status>".
std::vector<std::string> shell_instance_lines(const ShellListing& listing);
// "<adapter> (broadcast=subnet|same-node)".
std::vector<std::string> shell_adapter_lines(const ShellListing& listing);

// The briefing text; nullopt when there is nothing to list.
std::optional<std::string> render_shell_context(std::string_view owner, const ShellListing& listing);
std::optional<std::string> shell_context_local(const std::filesystem::path& root, std::string_view owner,
                                               const std::vector<runtime::LoadedAdapter>& adapters);
std::optional<std::string> shell_context_with_remote(const std::filesystem::path& root, std::string_view owner,
                                                     const std::vector<runtime::LoadedAdapter>& adapters,
                                                     const std::map<std::string, proto::SubnetRegistry>& snapshots,
                                                     std::string_view local_node);

}  // namespace kyt::shell
