// kyt shell spawn|list|teardown|rename: minting, listing, destroying and
// naming the shell instances an owner holds on this node.
#include <fmt/format.h>

#include <algorithm>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/consent_prompts.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/grant_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/adapter_registry.h"
#include "kyt-shell/capability_gate.h"
#include "kyt-shell/shell_files.h"
#include "kyt-shell/shell_host.h"
#include "kyt-shell/shell_listing.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/shell_info_store.h"
#include "kyt/shell/handlers.h"

namespace kyt::cli {

namespace {

// Cuts a profile suffix at the first colon: `lamp:desk` gives `lamp`. Without a colon, find
// returns npos and substr keeps the whole name.
std::string base_name(std::string_view adapter_arg) {
  return std::string(adapter_arg.substr(0, adapter_arg.find(':')));
}

// This node's id for an approval-gated spawn; nullopt (and the refusal
// printed) when the node has none.
std::optional<std::string> node_for_approval(std::string_view adapter) {
  if (auto id = store::local_node_id_hex()) return id;
  print_err(fmt::format("SHELL_APPROVAL_NO_IDENTITY:{}: this spawn is approval-gated and grant tuples are "
                        "node-scoped, but this node has no identity yet (run a pairing or any daemon-starting "
                        "command first)\n",
                        adapter));
  return std::nullopt;
}

// The instance cap and the approval of a spawn; nullopt when it may go on,
// else the exit code.
std::optional<int> spawn_gates(const std::string& owner, const std::string& adapter, const runtime::Shell& section) {
  // The cap counts one owner's instances of one base adapter, so `lamp` and `lamp:desk` share it.
  // With no cap set, the store is not read here at all.
  if (section.max_instances_per_owner) {
    const std::string base = base_name(adapter);
    // Shells that cannot be counted are not known to be under the cap.
    const auto listed = store::list_shells(store::ulkery_dir(), owner);
    if (!listed) {
      print_err(
          fmt::format("SHELL_SPAWN_FAIL:{}: {}\n", adapter, proto::terminal_safe_line(listed.error().message())));
      return 1;
    }
    const auto& shells = *listed;
    const auto count = static_cast<std::size_t>(std::count_if(
        shells.begin(), shells.end(), [&](const store::ShellInstance& s) { return base_name(s.second.adapter_name) == base; }));
    const std::size_t limit = *section.max_instances_per_owner;
    // The new instance is not minted yet, so reaching the limit is already too many: with a limit
    // of 2 and 2 existing, this spawn would make 3. A limit of 0 stops even the first.
    if (count >= limit) {
      if (section.over_cap == runtime::OverCap::reject) {
        print_err(fmt::format("SHELL_CAP_REACHED:{}: {}/{} instance(s) exist for {} (over_cap=reject; teardown one to "
                              "free a slot)\n",
                              adapter, count, limit, owner));
        return 1;
      }
      // Any over_cap mode but reject asks for consent. Agreement only lifts the cap: control goes
      // on to the require_approval check below, so one spawn can be asked about twice.
      const auto node = node_for_approval(adapter);
      if (!node) return 1;
      if (prompt_spawn_consent({"spawn-shell", owner, *node, adapter}, false,
                               fmt::format("at cap {}/{} (over_cap=approve)", count, limit)) != 0)
        return 1;
    }
  }
  if (section.require_approval == runtime::ShellApproval::none) return std::nullopt;
  const auto node = node_for_approval(adapter);
  if (!node) return 1;
  const shell::ConsentRequest request{"spawn-shell", owner, *node, adapter};
  // Asks on each spawn without consulting gate_capability, so an earlier grant does not skip the
  // question.
  if (section.require_approval == runtime::ShellApproval::always)
    return prompt_spawn_consent(request, false, "require_approval=always") == 0 ? std::nullopt : std::optional(1);
  // The remaining mode, remembered: a grant that already covers this owner, node and adapter
  // passes without a prompt, and otherwise the user is asked.
  if (shell::gate_capability(request) == shell::GateVerdict::Allowed) return std::nullopt;
  return prompt_spawn_consent(request, true, "require_approval=remembered, ungranted") == 0 ? std::nullopt
                                                                                           : std::optional(1);
}

// Gives nullopt alike for an adapter that no longer loads, one of another kind and one without a
// shell section. Teardown relies on this to go on when the adapter behind an instance is gone.
std::optional<runtime::Shell> shell_section_for(std::string_view adapter_name) {
  auto loaded = runtime::load_adapter(store::adapters_dir(), adapter_name);
  if (!loaded || loaded->manifest.adapter.kind != runtime::AdapterKind::shell) return std::nullopt;
  return loaded->manifest.shell;
}

}  // namespace

// An explicit owner that fails the check ends the command and does not fall back to the caller, so
// a mistyped id cannot act on the caller's own shells.
std::expected<std::string, int> resolve_shell_owner(const OptText& owner, std::string_view no_self) {
  if (owner) {
    if (auto valid = proto::validate_endpoint_id(*owner); !valid) {
      print_err(fmt::format("INVALID_OWNER:{}: {}\n", *owner, valid.error().message()));
      return std::unexpected(2);
    }
    return *owner;
  }
  if (auto self = resolve_self_id()) return *self;
  print_err(std::string(no_self) + "\n");
  return std::unexpected(1);
}

// Works in the order check, mint, launch, grant. No instance is created until the owner, alias,
// adapter and gates have passed, so a refusal up to that point leaves no slot or alias to free.
int cmd_shell_spawn(const ShellAction::Spawn& a) {
  // Made first: a `kyt daemon stop` from here on keeps this spawn from
  // starting a program that would outlive the stop.
  const shell::HostServices services = shell::real_host_services();
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell spawn needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  if (a.alias) {
    if (auto valid = proto::validate_endpoint_id(*a.alias); !valid) {
      print_err(fmt::format("INVALID_ALIAS:{}: {}\n", *a.alias, valid.error().message()));
      return 2;
    }
  }
  auto loaded = runtime::load_adapter(store::adapters_dir(), a.adapter);
  if (!loaded) {
    print_err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter / valid "
                          "profile on this node ({}; kyt adapter list)\n",
                          a.adapter, loaded.error().to_string()));
    return 1;
  }
  // Loading also succeeds for adapters of other kinds. Checking the section as well is what makes
  // the dereference below valid.
  if (loaded->manifest.adapter.kind != runtime::AdapterKind::shell || !loaded->manifest.shell) {
    print_err(fmt::format("SHELL_ADAPTER_UNREGISTERED:{}: not an active registered kind=\"shell\" adapter on this "
                          "node (kyt adapter list)\n",
                          a.adapter));
    return 1;
  }
  // Refers into `loaded`, which must stay alive until the can_shutdown test near the end.
  const runtime::Shell& section = *loaded->manifest.shell;
  if (auto gated = spawn_gates(*owner, a.adapter, section)) return *gated;

  const auto root = store::ulkery_dir();
  // A view into the action's own string, which outlives the call; no copy is made here.
  std::optional<std::string_view> alias;
  if (a.alias) alias = *a.alias;
  // Yields the canonical id, which names the instance in all later steps, whether or not an alias
  // was given.
  auto minted = store::create_shell(root, *owner, a.adapter, alias);
  if (!minted) {
    print_err(fmt::format("SHELL_SPAWN_FAIL: {}\n", minted.error().message()));
    return 1;
  }
  auto pid = shell::host_shell(root, *owner, *minted, a.adapter, section, services);
  // A failed launch removes the instance just minted, so its slot and alias do not stay taken. The
  // result of the removal is dropped, and the launch error is the one reported.
  if (!pid) {
    (void)store::remove_shell(root, *owner, *minted);
    print_err(fmt::format("SHELL_SPAWN_FAIL:{}: launch: {} (rolled back)\n", *minted, pid.error().message()));
    return 1;
  }
  // Comes after the launch so that a rolled-back id never gets a grant. The shell is already
  // started by now, so trouble here only prints a warning and the command still returns 0.
  if (section.can_shutdown) {
    if (const auto node = store::local_node_id_hex(); !node) {
      print_err(fmt::format(
          "CAN_SHUTDOWN_GRANT_WARN:{}: no node identity \u2014 grant not authored; api owner-shutdown will refuse\n",
          *minted));
    } else {
      auto saved = store::GrantStore::update([&](store::GrantStore& g) {
        shell::grant_owner_shutdown(g, *minted, *node);
        return true;
      });
      if (!saved) print_err(fmt::format("CAN_SHUTDOWN_GRANT_WARN:{}: {}\n", *minted, saved.error().message()));
    }
  }
  // Success means the process was started, not that it has bound, hence the offline status in the
  // line.
  print_err(fmt::format("SHELL_SPAWNED:{} owner={} pid={} status=offline (online at bind)\n", *minted, *owner, *pid));
  return 0;
}

int cmd_shell_list(const ShellAction::List& a, bool json) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell list needs an owner (--owner <id> or $ULK_SESSION_ID)");
  if (!owner) return owner.error();
  // Needed besides the instances because the listing also names the adapters that could be
  // spawned.
  const auto adapters = runtime::load_registered_adapters(store::adapters_dir());
  if (!adapters) {
    print_err(fmt::format("SHELL_LIST_FAIL: {}\n", proto::terminal_safe_line(adapters.error().to_string())));
    return 1;
  }
  const shell::ShellListing listing = shell::list_local_shells(store::ulkery_dir(), *owner, *adapters);
  // An unreadable store is reported as a failure, so that it is not mistaken for an owner without
  // shells.
  if (listing.unreadable) {
    print_err(fmt::format("SHELL_LIST_FAIL: {}\n", proto::terminal_safe_line(*listing.unreadable)));
    return 1;
  }
  // The document sets all three keys even when the lists are empty. The text form below instead
  // prints a sentence for no instances and drops the adapter heading when there are none.
  if (json) {
    std::vector<ShellRow> rows;
    for (const auto& [id, info] : listing.instances) rows.push_back({id, info.alias, info.adapter_name, info.status});
    std::vector<std::string> instantiable;
    for (const auto& [name, broadcast] : listing.local_adapters) instantiable.push_back(name);
    json::Value doc = json::Value::object();
    doc.set("owner", json::Value(*owner));
    doc.set("shells", json::to_value(rows));
    doc.set("instantiable", json::to_value(instantiable));
    return write_json_output(doc);
  }
  std::string out;
  if (listing.instances.empty()) out += fmt::format("no shell instances for {}\n", *owner);
  for (const auto& line : shell::shell_instance_lines(listing)) out += line + "\n";
  const auto adapter_lines = shell::shell_adapter_lines(listing);
  if (!adapter_lines.empty()) {
    out += "instantiable shell adapters (kyt shell spawn <adapter>):\n";
    for (const auto& line : adapter_lines) out += "  " + line + "\n";
  }
  print_out(out);
  return 0;
}

// Tries an orderly close through the host first, then removes the stored instance. A close that
// fails does not stop the removal, so a stuck shell can still be torn down.
int cmd_shell_teardown(const ShellAction::Teardown& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell teardown needs an owner (--owner <id>)");
  if (!owner) return owner.error();
  const auto root = store::ulkery_dir();
  const auto looked = store::resolve_shell(root, *owner, a.shell_ref);
  if (!looked) {
    print_err(fmt::format("SHELL_TEARDOWN_FAIL: {}\n", proto::terminal_safe_line(looked.error().message())));
    return 1;
  }
  // A reference that matched nothing skips this block, and the result of remove_shell below
  // decides the outcome. A lookup that failed has already returned.
  if (const auto& found = *looked) {
    const std::string& id = found->first;
    const auto section = shell_section_for(found->second.adapter_name);
    // Three outcomes: false means the close itself already freed the slot and alias, true means
    // the instance still has to be removed below, and an error leads to the forced path. A null
    // section stands for an adapter that could not be read.
    auto closed = shell::teardown_shell(root, *owner, id, section ? &*section : nullptr);
    if (closed && !*closed) {
      // Grants are keyed by instance id and a freed slot can be minted again, so a grant left
      // behind would pass to the next shell with that id.
      shell::revoke_owner_shutdown(id);
      print_err(fmt::format("SHELL_TORNDOWN:{} (ephemeral close \u2014 slot + alias freed)\n", id));
      return 0;
    }
    if (!closed) {
      print_err(fmt::format("SHELL_CLOSE_WARN:{}: {} (force teardown proceeds)\n", id, closed.error().message()));
      // Takes the instance's directory, for example `<root>/desk/shells/lamp-1`, so it has to run
      // before remove_shell.
      shell::kill_shell_process_tree(root / *owner / "shells" / id);
    }
  }
  // The reference as typed still works, alias included, because the instance has not been removed
  // yet. The canonical id comes back and is what the grant is revoked by.
  auto removed = store::remove_shell(root, *owner, a.shell_ref);
  if (!removed) {
    print_err(fmt::format("SHELL_TEARDOWN_FAIL: {}\n", removed.error().message()));
    return 1;
  }
  shell::revoke_owner_shutdown(*removed);
  print_err(fmt::format("SHELL_TORNDOWN:{} (slot + alias freed)\n", *removed));
  return 0;
}

int cmd_shell_rename(const ShellAction::Rename& a) {
  auto owner = resolve_shell_owner(a.owner, "NO_SELF: shell rename needs an owner (--owner <id>)");
  if (!owner) return owner.error();
  // Only the new alias is checked for form; shell_ref goes to the store as typed. A malformed
  // alias exits with 2, a refusal by the store with 1.
  if (auto valid = proto::validate_endpoint_id(a.alias); !valid) {
    print_err(fmt::format("INVALID_ALIAS:{}: {}\n", a.alias, valid.error().message()));
    return 2;
  }
  auto renamed = store::set_shell_alias(store::ulkery_dir(), *owner, a.shell_ref, a.alias);
  if (!renamed) {
    print_err(fmt::format("SHELL_RENAME_FAIL: {}\n", renamed.error().message()));
    return 1;
  }
  print_err(fmt::format("SHELL_RENAMED:{} alias={}\n", *renamed, a.alias));
  return 0;
}

// Dispatches on the alternative held in the action. Only the listing takes the json flag; the
// other handlers are called without it.
int cmd_shell(const ShellAction& action, bool json) {
  return std::visit(
      [&](const auto& a) -> int {
        using T = std::decay_t<decltype(a)>;
        // The decay strips const and reference from the visited type so that the comparisons can
        // match. The last else stands for Relink: an alternative added without its own branch
        // would end up there and not fit that handler's parameter.
        if constexpr (std::is_same_v<T, ShellAction::Spawn>) return cmd_shell_spawn(a);
        else if constexpr (std::is_same_v<T, ShellAction::List>) return cmd_shell_list(a, json);
        else if constexpr (std::is_same_v<T, ShellAction::Teardown>) return cmd_shell_teardown(a);
        else if constexpr (std::is_same_v<T, ShellAction::Rename>) return cmd_shell_rename(a);
        else if constexpr (std::is_same_v<T, ShellAction::Cmd>) return cmd_shell_cmd(a);
        else if constexpr (std::is_same_v<T, ShellAction::Drive>) return cmd_shell_drive(a);
        else if constexpr (std::is_same_v<T, ShellAction::Tunnel>) return cmd_shell_tunnel(a);
        else if constexpr (std::is_same_v<T, ShellAction::Send>) return cmd_shell_send(a);
        else return cmd_shell_relink(a);
      },
      action.action);
}

}  // namespace kyt::cli
