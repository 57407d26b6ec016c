/*
 * Gathers an owner's shells and the adapters it can see into a ShellListing, then formats that
 * listing as rows or as one block of text. The local pass reads the store and filters the loaded
 * adapters; the remote pass starts from its result and adds what the registry snapshots advertise,
 * so the local adapters must be known first. Rendering works on the finished listing alone, and
 * the two shell_context functions just chain a gathering step to it.
 */
#include "kyt-shell/shell_listing.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyt-codec/terminal_text.h"
#include "kyt-identity/registry_snapshot.h"

namespace kyt::shell {

ShellListing list_local_shells(const std::filesystem::path& root, std::string_view owner,
                               const std::vector<runtime::LoadedAdapter>& adapters) {
  ShellListing listing;
  if (auto shells = store::list_shells(root, owner)) {
    listing.instances = std::move(*shells);
  } else {
    // A failed read is kept as text instead of ending the call, so the adapters below are still
    // listed.
    listing.unreadable = shells.error().message();
  }
  for (const runtime::LoadedAdapter& a : adapters) {
    // Both tests are needed: the kind alone does not promise a shell section, and the next line
    // dereferences it.
    if (a.manifest.adapter.kind != runtime::AdapterKind::shell || !a.manifest.shell) continue;
    const auto broadcast = a.manifest.shell->broadcast;
    // An unset broadcast equals neither value, so the dereference below is reached only when one
    // is set. An adapter with `none` or no setting is left out.
    if (broadcast == runtime::Broadcast::subnet || broadcast == runtime::Broadcast::same_node) {
      listing.local_adapters.emplace_back(a.record.name, *broadcast);
    }
  }
  return listing;
}

ShellListing list_shells_with_remote(const std::filesystem::path& root, std::string_view owner,
                                     const std::vector<runtime::LoadedAdapter>& adapters,
                                     const std::map<std::string, proto::SubnetRegistry>& snapshots,
                                     std::string_view local_node) {
  ShellListing listing = list_local_shells(root, owner, adapters);
  // Reads the local adapters already in `listing`; the loop below appends only to remote_adapters,
  // so the answer for a name stays the same throughout.
  auto is_local = [&](std::string_view name) {
    return std::ranges::any_of(listing.local_adapters, [&](const auto& l) { return l.first == name; });
  };
  for (const auto& [subnet, registry] : snapshots) {
    for (const auto& [id, rows] : registry.by_id) {
      for (const proto::Instance& row : rows) {
        // The node id is compared as received, before clean-up, so it must match `local_node`
        // exactly. Statuses other than Offline all count.
        if (row.node == local_node || row.status == proto::InstanceStatus::Offline) continue;
        const std::string node = proto::terminal_safe_line(row.node);
        for (const std::string& advertised : row.shell_adapters) {
          // Cleaned before the comparisons below, so a name that differs from a local one only by
          // removed characters is still treated as local.
          std::string name = proto::terminal_safe_line(advertised);
          if (is_local(name)) continue;
          std::pair<std::string, std::string> entry{std::move(name), node};
          // The key is adapter plus node: a node seen in two subnets gives one entry, while the
          // same adapter on two nodes gives two.
          if (std::ranges::find(listing.remote_adapters, entry) == listing.remote_adapters.end()) {
            listing.remote_adapters.push_back(std::move(entry));
          }
        }
      }
    }
  }
  // Orders by adapter, then node id. Without it the order would follow the subnet names and
  // registry keys.
  std::ranges::stable_sort(listing.remote_adapters);
  return listing;
}

std::vector<std::string> shell_instance_lines(const ShellListing& listing) {
  std::vector<std::string> lines;
  for (const auto& [name, info] : listing.instances) {
    if (info.alias) {
      lines.push_back(fmt::format("{} \u2192 {} ({}), {}", *info.alias, name, info.adapter_name, info.status));
    } else {
      lines.push_back(fmt::format("{} ({}), {}", name, info.adapter_name, info.status));
    }
  }
  return lines;
}

std::vector<std::string> shell_adapter_lines(const ShellListing& listing) {
  std::vector<std::string> lines;
  for (const auto& [name, broadcast] : listing.local_adapters) {
    lines.push_back(fmt::format("{} (broadcast={})", name, runtime::spelling(broadcast)));
  }
  return lines;
}

std::optional<std::string> render_shell_context(std::string_view owner, const ShellListing& listing) {
  // A read failure counts as something to show, so an owner whose shells could not be read gets
  // text, not nullopt.
  if (listing.instances.empty() && !listing.unreadable && listing.local_adapters.empty() &&
      listing.remote_adapters.empty()) {
    return std::nullopt;
  }
  std::string text = fmt::format("shell context for {}:", owner);
  // An empty section leaves out its heading too. Each line brings its own leading newline, so the
  // text ends without one.
  auto part = [&](std::string_view heading, const std::vector<std::string>& rows) {
    if (rows.empty()) return;
    text += "\n";
    text += heading;
    for (const std::string& row : rows) text += "\n  " + row;
  };
  std::vector<std::string> instance_rows = shell_instance_lines(listing);
  // The error becomes the last row of the instance section, which makes that heading appear even
  // when no instance was read.
  if (listing.unreadable) instance_rows.push_back(proto::terminal_safe_line(*listing.unreadable));
  part("your shell instances (drive: kyt shell cmd <ref> <op> \u2026):", instance_rows);
  part("instantiable shell adapters on this node (kyt shell spawn <adapter>):", shell_adapter_lines(listing));
  std::vector<std::string> remote;
  for (const auto& [name, node] : listing.remote_adapters) {
    // Only the display is shortened; the listing keeps the full id. Node "ffffffff99" shows as
    // "ffffffff" and the ellipsis, which is added to short ids as well.
    remote.push_back(fmt::format("{} (on node {}\u2026)", name, store::short_id(node)));
  }
  part("shell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is deferred):", remote);
  return text;
}

std::optional<std::string> shell_context_local(const std::filesystem::path& root, std::string_view owner,
                                               const std::vector<runtime::LoadedAdapter>& adapters) {
  return render_shell_context(owner, list_local_shells(root, owner, adapters));
}

std::optional<std::string> shell_context_with_remote(const std::filesystem::path& root, std::string_view owner,
                                                     const std::vector<runtime::LoadedAdapter>& adapters,
                                                     const std::map<std::string, proto::SubnetRegistry>& snapshots,
                                                     std::string_view local_node) {
  return render_shell_context(owner, list_shells_with_remote(root, owner, adapters, snapshots, local_node));
}

}  // namespace kyt::shell
