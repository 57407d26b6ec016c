/*
 * Wakes a shell by one of two paths, chosen by whether the owner has a record on this node. The
 * local path revives a suspended owner and then launches the shell unless its recorded process
 * still runs. The remote path picks a node from the registry snapshots, sends the wake through the
 * context's forwarder and turns the typed answer into one line of text. Everything outside comes
 * in through the context, which real_wake_context fills for this data home.
 */
#include "kyt-store/home_door.h"
#include "kyt-shell/shell_wake.h"

#include <fmt/format.h>

#include <optional>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/connect_broker.h"
#include "kyt-ipc/remote_wake_retry.h"
#include "kyt-net/addr_ops.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-remote/stream_clients.h"
#include "kyt-shell/shell_files.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::shell {
namespace fs = std::filesystem;

namespace {

// Revival comes before the process check, so a suspended owner is revived even if its shell turns
// out to be running. The note collected on the way becomes the prefix of either success text.
std::expected<std::string, ShellLinkError> wake_here(const WakeContext& context, const fs::path& root,
                                                  std::string_view owner, std::string_view shell,
                                                  std::string_view adapter_name, const runtime::Shell& section) {
  std::string note;
  // An owner whose state can't be read is handled like an active one: no note, and the launch goes
  // ahead.
  if (auto state = daemon::read_endpoint_state(root / owner)) {
    // Dormancy belongs to the owner and doesn't hold back its shell, which is still launched
    // below.
    if (state->state == store::RestState::Dormant) {
      note = "owner dormant (left in place); ";
    } else if (state->state == store::RestState::Suspended) {
      auto revived = context.lifecycle->transition(owner, proto::LifecycleEdge{proto::RestEvent::Wake, 0});
      // Returning here keeps a shell from being started under an owner that is still suspended.
      if (!revived) return std::unexpected(fmt::format("revive owner: {}", revived.error()));
      note = "revived owner; ";
    }
  }
  const fs::path folder = store::shell_dir(root, owner, shell);
  // Guards against a second process for the same shell; a recorded pid that is no longer alive
  // falls through to a new launch.
  if (auto recorded = read_pid_file(folder, kShellPidFile); recorded && recorded_pid_alive(*recorded)) {
    return fmt::format("{}already relaunched pid={} (online at bind)", note, recorded->pid);
  }
  auto pid = host_shell(root, owner, shell, adapter_name, section, context.host);
  if (!pid) return std::unexpected(pid.error());
  return fmt::format("{}relaunched pid={} (online at bind)", note, *pid);
}

// The node other than this one where the owner was most recently active:
// subnets in name order, rows in stored order, ties keep the first met.
std::optional<std::string> pick_wake_node(const fs::path& registry_dir, std::string_view owner,
                                          std::string_view local_node) {
  std::optional<std::string> best;
  std::uint64_t best_ms = 0;
  for (const auto& [subnet, registry] : proto::load_subnet_registries(registry_dir)) {
    for (const proto::Instance& row : store::instances_for_endpoint(registry, owner)) {
      // Dormant and suspended rows stay in the running, as those are owners a wake can help.
      if (row.node == local_node || row.status == proto::InstanceStatus::Offline) continue;
      const std::uint64_t ms = row.last_active_ms.value_or(0);
      // The test for an empty best lets a row with time 0 be chosen. The strict comparison keeps
      // the earlier row on a tie: times 100, 200, 200 give the second row.
      if (!best || ms > best_ms) {
        best = row.node;
        best_ms = ms;
      }
    }
  }
  return best;
}

std::expected<std::string, ShellLinkError> wake_elsewhere(const WakeContext& context, std::string_view owner) {
  auto node = pick_wake_node(context.registry_dir, owner, context.local_node);
  if (!node) {
    return std::unexpected(fmt::format(
        "WAKE_NO_REACHABLE_INSTANCE:{}: no instance of the owner on any reachable node \u2014 a "
        "fresh-spawn-to-wake rides the deferred instantiate-anywhere capability (the shell_wake_spawn_anywhere "
        "grant shape is its seam)",
        owner));
  }
  // The id is read from a registry file, so it is cleaned before it is shown; the dialing below
  // uses the raw value.
  const std::string shown = proto::terminal_safe_line(*node);
  std::string text;
  // Decides at the end whether the text is returned as a success or as a failure.
  bool delivered = false;
  if (auto target = net::parse_endpoint_id(*node); !target) {
    text = fmt::format("no dialable address for {}", shown);
  } else {
    const WakeForwardResult answer = context.forward(*target, owner);
    if (const auto* reply = std::get_if<WakeReply>(&answer)) {
      if (reply->outcome == "edge") {
        text = fmt::format("woke ({})", reply->detail);
        delivered = true;
      } else if (reply->outcome == "no_edge") {
        // No transition took place, but the owner is awake, which is what was asked for, so this
        // counts as success.
        text = "already awake";
        delivered = true;
      } else {
        // Any other outcome word is a failure explained by the node's own detail.
        text = reply->detail;
      }
    } else if (std::holds_alternative<WakeNoReply>(answer)) {
      text = "refused or dropped (no reply)";
    } else if (const auto* connect = std::get_if<WakeConnectFailed>(&answer)) {
      text = fmt::format("broker connect: {}", connect->text);
    } else {
      text = fmt::format("rest op: {}", std::get<WakeRequestFailed>(answer).text);
    }
  }
  // The detail may come from another node, so the finished text is cleaned once here, for all
  // branches.
  text = proto::terminal_safe_line(text);
  if (delivered) {
    return fmt::format(
        "WAKE_FORWARDED:{}@{}: {}; this shell stays offline here (cross-node shell link lands at D8c)", owner, shown,
        text);
  }
  return std::unexpected(fmt::format("WAKE_FORWARD_FAIL:{}@{}: {}", owner, shown, text));
}

}  // namespace

std::expected<daemon::BrokerClient, ShellLinkError> connect_wake_broker() {
  auto name = proto::broker_socket_name();
  if (!name) return std::unexpected(name.error().message());
  auto client = daemon::BrokerClient::connect_with_reader(*name, daemon::kConnectBrokerReadDeadline);
  if (!client) return std::unexpected(client.error().message);
  return std::move(*client);
}

// Connects anew for each forwarded wake, and the connection is dropped when the call ends.
WakeForwarder broker_wake_forwarder(WakeBrokerConnect connect) {
  return [connect = std::move(connect)](const proto::PeerAddr& target, std::string_view owner) -> WakeForwardResult {
    auto client = connect();
    if (!client) return WakeConnectFailed{client.error().message()};
    // Holds the client, target and owner by reference, which works because the retries finish
    // within this call. Each attempt gets its own time from the retry helper, and all of them
    // share the one connection.
    const std::function<daemon::BrokerResult<remote::RestRequestResult>(std::uint64_t)> attempt =
        [&](std::uint64_t now_ms) { return remote::send_remote_wake(*client, target, owner, now_ms); };
    auto result = daemon::send_remote_wake_retrying(attempt);
    if (!result) return WakeRequestFailed{result.error().text()};
    using Kind = remote::RestRequestResult::Kind;
    switch (result->kind) {
      case Kind::Edge: return WakeReply{"edge", result->detail};
      case Kind::NoEdge: return WakeReply{"no_edge", ""};
      // "fail" matches neither word that wake_elsewhere treats as delivered, so the detail ends up
      // as its failure text.
      case Kind::Failed: return WakeReply{"fail", result->detail};
      case Kind::NoReply: break;
    }
    return WakeNoReply{};
  };
}

WakeContext real_wake_context() {
  // The context keeps a bare pointer to it, so it is static and outlives every context made here;
  // they all share it.
  static daemon::LocalEndpointLifecycle lifecycle(std::nullopt);
  WakeContext context;
  context.lifecycle = &lifecycle;
  context.forward = broker_wake_forwarder();
  context.registry_dir = store::registry_snapshot_dir();
  // Without a readable key the id is empty and matches no named node, so no such row is skipped as
  // this node's own.
  context.local_node = store::local_node_id_hex().value_or("");
  context.host = real_host_services();
  return context;
}

std::expected<std::string, ShellLinkError> wake_shell(const WakeContext& context, const fs::path& root,
                                                   std::string_view owner, std::string_view shell,
                                                   std::string_view adapter_name, const runtime::Shell& section) {
  // The owner's info.json decides the path. On the remote one the shell, adapter and section go
  // unused, since nothing is launched here.
  if (store::home_file_there(root / owner / "info.json")) return wake_here(context, root, owner, shell, adapter_name, section);
  return wake_elsewhere(context, owner);
}

}  // namespace kyt::shell
