#include "kyt-cli/lifecycle_edge_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/endpoint_lifecycle.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/target_resolution.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-platform/folder_access.h"
#include "kyt-remote/remote_op.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"

namespace kyt::cli {

namespace {

std::string_view verb_of(proto::RestEvent event) { return event == proto::RestEvent::Wake ? "wake" : "suspend"; }

void line(const std::string& text) { print_err(text + "\n"); }

// "<label>:<id> — already <suspended|awake> at <nodes>": the nodes shown
// by label, or by short id where the label is missing or shared (ignoring
// case) with another node holding the id.
std::string already_line(std::string_view target, proto::RestEvent event, std::string_view label,
                         const std::vector<std::string>& nodes) {
  const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  std::vector<std::string> holders;
  for (const auto& [subnet, registry] : snapshots) {
    for (const proto::Instance& row : store::instances_for_endpoint(registry, target)) {
      if (std::find(holders.begin(), holders.end(), row.node) == holders.end()) holders.push_back(row.node);
    }
  }
  std::vector<std::string> shown;
  std::vector<std::string> seen;
  for (const std::string& node : nodes) {
    if (std::find(seen.begin(), seen.end(), node) != seen.end()) continue;  // held in several subnets
    seen.push_back(node);
    shown.push_back(store::node_display_name(node, holders, snapshots));
  }
  return fmt::format("{}:{} \u2014 already {} at {}", label, target,
                     event == proto::RestEvent::Wake ? "awake" : "suspended", fmt::join(shown, ", "));
}

}  // namespace

int request_lifecycle_edge(std::string_view given, proto::RestEvent event, std::string_view label,
                           bool remote_fallback) {
  // An address naming this machine is its endpoint, by the rule every
  // command of an id follows; another machine's goes there.
  const auto own = own_endpoint_of(given);
  if (!own) {
    line(own.error().line);
    return own.error().exit_code;
  }
  if (!*own) return request_remote_lifecycle_edge(given, verb_of(event), label);
  const std::string& target = **own;
  if (!id_usable_as_path(target)) return kInvalidIdExit;
  // Where the id is, its state, and the shells an edge cascades to through
  // their adapters are not told from what cannot be read.
  std::optional<std::string> closed = whereabouts_unreadable(target);
  if (!closed) closed = platform::unreadable_folder_on_way(store::data_home(), store::adapters_dir());
  if (closed) {
    line(fmt::format("{}_FAIL:{}: {}", label, target, *closed));
    return 1;
  }
  // An address that names this machine is this machine's endpoint and no
  // other: it is never looked for elsewhere, even where another machine
  // holds the id.
  if (names_a_node(given)) {
    remote_fallback = false;
    if (!endpoint_is_here(target)) {
      line(not_hosted_here_line(label, verb_of(event), target));
      return 1;
    }
  }
  // An id stopped here that another machine runs now changes there; the
  // record left here is not its state.
  if (remote_fallback) {
    const std::vector<std::string> moved = moved_to(target);
    if (moved.size() == 1)
      return request_remote_lifecycle_edge(fmt::format("{}@{}", target, moved.front()), verb_of(event), label);
    if (!moved.empty()) {
      const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
      line(store::format_candidate_nodes(target, store::TargetAmbiguous{std::nullopt, moved}, snapshots));
      return 1;
    }
  }

  const store::DaemonConfig settings = store::load_daemon_config();
  daemon::LocalEndpointLifecycle lifecycle(settings.auto_suspend_after_ms);
  const proto::EdgeOutcome outcome =
      proto::apply_lifecycle_edge_locally(lifecycle, store::registry_snapshot_dir(), target,
                                          proto::LifecycleEdge{event, daemon::unix_now_ms()}, remote_fallback,
                                          store::local_node_id_hex().value_or(""));
  return std::visit(
      [&](const auto& o) -> int {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, proto::EdgeApplied>) {
          if (o.outcome.changed) {
            line(fmt::format("{}:{} ({} -> {})", label, target, o.outcome.from, o.outcome.to));
          } else {
            line(fmt::format("NO_EDGE:{} (already in the target state)", target));
          }
          if (event == proto::RestEvent::Wake) print_resume_note(target);
          return 0;
        } else if constexpr (std::is_same_v<O, proto::EdgeFailed>) {
          line(fmt::format("{}_FAIL:{}: {}", label, target, o.message));
          return 1;
        } else if constexpr (std::is_same_v<O, proto::EdgeForward>) {
          return request_remote_lifecycle_edge(fmt::format("{}@{}", target, o.node), verb_of(event), label);
        } else if constexpr (std::is_same_v<O, proto::EdgeAlready>) {
          line(already_line(target, event, label, o.nodes));
          return 0;
        } else if constexpr (std::is_same_v<O, proto::EdgeAmbiguous>) {
          const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
          line(store::format_candidate_nodes(target, store::TargetAmbiguous{std::nullopt, o.nodes}, snapshots));
          return 1;
        } else if constexpr (std::is_same_v<O, proto::EdgeNoEndpoint>) {
          line(fmt::format("NO_ENDPOINT:{}: no instance in any visible subnet", target));
          return 1;
        } else {
          line(fmt::format("{}_FAIL:{}: event has no remote arm", label, target));
          return 1;
        }
      },
      outcome);
}

int request_remote_lifecycle_edge(std::string_view address, std::string_view verb, std::string_view label) {
  const remote::RemoteRestOutcome o = remote::send_remote_rest_op(address, verb);
  using K = remote::RemoteRestOutcome::Kind;
  // The node id and the peer's texts come from elsewhere: one line each.
  const std::string node = proto::terminal_safe_line(o.node);
  const std::string text = proto::terminal_safe_line(o.text);
  switch (o.kind) {
    case K::Edge:
      line(fmt::format("{}:{} ({}) at {}", label, address, text, node));
      // The other machine changed a record; whether a program runs there
      // to take messages is not known from here.
      if (verb == "wake") {
        line(fmt::format("  note: only its rest intent changed at {}, and no program was started: that machine's "
                         "daemon resumes a session it hosted, and the endpoint takes messages once its program "
                         "listens (`kyt endpoint list` shows it ONLINE)",
                         node));
      }
      return 0;
    case K::NoEdge:
      line(fmt::format("NO_EDGE:{} (already in the target state) at {}", address, node));
      return 0;
    case K::NoReply:
      line(fmt::format("{}_REFUSED:{}: {} closed the stream without a reply (access gate)", label, address, node));
      return 1;
    case K::OtherOutcome:
      line(fmt::format("{}_FAIL:{} at {}: {}", label, address, node, text));
      return 1;
    case K::Ambiguous:
      line(fmt::format("AMBIGUOUS:{} \u2014 {}", address, text));
      return 1;
    case K::NotFound:
      line(fmt::format("NO_ENDPOINT:{}: no routable remote instance in any visible subnet", address));
      return 1;
    case K::UnknownNode:
      line(fmt::format("UNKNOWN_NODE:{} \u2014 {}", address, text));
      return 1;
    case K::Failed:
      break;
  }
  line(fmt::format("{}_FAIL:{}: {}", label, address, text));
  return 1;
}

void print_resume_note(std::string_view id) {
  auto info = store::read_info_json(store::perch_dir(id));
  if (!info || !info->host_error) return;
  line(fmt::format("  note: the daemon could not resume this endpoint \u2014 {}", *info->host_error));
}

int wake_remote_endpoint(std::string_view id, std::string_view node) {
  return request_lifecycle_edge(fmt::format("{}@{}", id, node), proto::RestEvent::Wake, "WOKE", true);
}

}  // namespace kyt::cli
