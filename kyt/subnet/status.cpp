// kyt subnet status [name] [--nodes], and the bare kyt subnet: the subnets
// this machine holds, their nodes and endpoints, with --nodes whether each
// node is reachable now. Never shows seeds, epochs or codes.
#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-cli/subnet_status_report.h"
#include "kyt-cli/unreadable_line.h"
#include "kyt-delivery/registry_host.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/pump_heartbeat.h"
#include "kyt-ipc/unix_clock.h"
#include "kyt-json/json_codec.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/attach_dial.h"
#include "kyt-remote/cli_watchers.h"
#include "kyt-remote/remote_op.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/read_text_file.h"
#include "kyt/command_table.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

std::uint64_t as_ms(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

}  // namespace

int cmd_subnet_status(const SubnetAction::Status& args, bool hints, bool json) {
  // A store that cannot be read is not a standalone node.
  if (said_unreadable("SUBNET_STATUS_FAIL", store::unreadable_subnet_state())) return 1;
  const store::SubnetStore store = store::SubnetStore::load();
  if (args.name && store.find(*args.name) == nullptr) {
    print_err(fmt::format("NO_SUCH_SUBNET:{}\n", *args.name));
    return 2;
  }
  StatusNotes notes;
  notes.no_subnets = store.subnets.empty();
  notes.hints = hints && !args.nodes;
  notes.daemon_running = daemon::probe_daemon();
  StatusInputs in;
  in.pump_period_ms = as_ms(store::load_daemon_config().registry_pump_period_ms);
  if (notes.daemon_running) {
    notes.stall = pump_stall_warning(daemon::read_pump_heartbeat(), daemon::unix_now_ms(), in.pump_period_ms);
    notes.firewall = remote::firewall_rule_hint();
  }
  const auto registry_dir = store::registry_snapshot_dir();
  in.snapshots = proto::load_subnet_registries(registry_dir);
  in.roster = store::RosterStore::load();
  // A removed node's rows may stay in a snapshot until the daemon next
  // writes it: it is not listed meanwhile.
  (void)store::drop_removed_nodes(in.snapshots, in.roster);
  if (const auto key = store::load_node_key()) in.self_id = proto::key_to_hex(key->verifying_key().bytes());
  // A subnet whose members removed this node lists nothing of theirs: it
  // says so, and what to do, instead.
  std::vector<std::string> removed = removed_subnets_in(store, in.roster, in.self_id);
  if (args.name) std::erase_if(removed, [&](const std::string& r) { return r != *args.name; });
  for (const auto& s : store.subnets)
    if (std::ranges::find(removed, s.name) == removed.end()) in.subnets.push_back(s.name);
  if (args.name && !removed.empty()) {
    print_removed(removed);
    return 1;
  }

  std::vector<SubnetSummaryRow> rows;
  if (args.nodes) {
    in.self_label = store::computer_name();
    if (auto text = store::read_text_file(daemon::heard_meta_path(registry_dir)))
      in.heard = proto::parse_last_heard(*text).value_or(proto::LastHeard{});
    in.now_ms = daemon::unix_now_ms();
    NodeWalk walk = walk_nodes(in, args.name);
    std::vector<bool> answers;
    if (!walk.targets.empty()) {
      // The first probe that needs the daemon starts it; the others wait for
      // that start (within their own ceilings) rather than launch again.
      struct StartOnce {
        std::once_flag flag;
        proto::IpcResult<void> result;
      };
      auto start = std::make_shared<StartOnce>();
      remote::RemoteRoadDeps deps = remote::default_road_deps();
      deps.ensure_daemon = [start] {
        std::call_once(start->flag, [&] { start->result = daemon::ensure_daemon(); });
        return start->result;
      };
      answers = probe_nodes_in_batches(
          walk.targets, [deps](const ProbeTarget& t) { return remote::probe_node_serves_subnet(t.node, t.subnet, deps); },
          remote::kProbeCeiling, [](std::string_view line) { print_err(line); });
    }
    rows = settle_nodes(std::move(walk), answers);
  } else {
    rows = summary_rows(in, args.name);
  }

  if (json) {
    json::Value doc = json::Value::object();
    doc.set("daemon_running", json::Value(notes.daemon_running));
    doc.set("subnets", json::to_value(rows));
    if (!removed.empty()) {
      json::Value gone = json::Value::array();
      for (const std::string& r : removed) gone.push_back(json::Value(r));
      doc.set("removed_from", std::move(gone));
    }
    const int written = write_json_output(doc);
    print_removed(removed);
    return written != 0 || removed.empty() ? written : 1;
  }
  const std::string tables = args.nodes ? node_tables(rows, in.self_id) : summary_table(rows);
  print_out(render_help_markdown(assemble_status_text(tables, notes), stdout_color_enabled()));
  print_removed(removed);
  return removed.empty() ? 0 : 1;
}

namespace {

// This build's handler: none.
constexpr SubnetAction::Status::Handler kStatusHandler = &cmd_subnet_status;

}  // namespace

int run_subnet_status(const Invocation& in) {
  auto a = SubnetAction::Status::from_arg_matches(in.matches());
  if (!a) return in.usage_error(a.error());
  return in.call<SubnetAction::Status>(kStatusHandler, *a, false, in.json());
}

std::expected<SubnetAction::Status, CliError> SubnetAction::Status::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Status{r.opt_text("name"), r.flag("nodes")});
}

int run_subnet_overview(const Invocation& in) {
  return in.call<SubnetAction::Status>(kStatusHandler, SubnetAction::Status{}, true, in.json());
}

}  // namespace kyt::cli
