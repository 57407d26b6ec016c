// kyt endpoint fork <src> <new> --subnet <name> [--delete-source]: move an
// agent to another subnet as a new identity. The fork gets a one-time copy
// of the source's context and a fresh perch homed in the subnet; nothing
// keeps the two in step afterwards. Nothing is undone when a later step
// fails; each failure line names its step.
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-context/context_fork.h"
#include "kyt-context/context_store.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-platform/invoker_ownership.h"
#include "kyt-proto/addr.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/home_door.h"
#include "kyt-store/agent_registry.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/nudge_files.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/time_texts.h"
#include "kyt/command_table.h"
#include "kyt/endpoint/handlers.h"

namespace kyt::cli {

namespace fs = std::filesystem;

namespace {

void line(const std::string& text) { print_err(text + "\n"); }

// The nodes that registered `id` in the snapshot of `subnet`, any status.
std::vector<std::string> holders_in_subnet(std::string_view subnet, std::string_view id) {
  std::vector<std::string> nodes;
  const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  auto registry = snapshots.find(std::string(subnet));
  if (registry == snapshots.end()) return nodes;
  for (const proto::Instance& row : store::instances_for_endpoint(registry->second, id))
    nodes.push_back(proto::terminal_safe_line(row.node));
  return nodes;
}

// The words after the source in the fork command to run where it lives.
std::string fork_tail(const EndpointAction::Fork& a) {
  return fmt::format(" {} --subnet {}{}", a.new_id, a.subnet, a.delete_source ? " --delete-source" : "");
}

// A fork copies an endpoint of this machine: one this machine has none of
// is no source, and the line says where the registry lists it.
std::string no_source_line(const EndpointAction::Fork& a) {
  const std::string head = fmt::format("NO_SOURCE:{} \u2014 not on this node: a fork copies an endpoint of this "
                                       "machine",
                                       a.src);
  const auto addr = proto::QualifiedId::parse(a.src);
  if (!addr) return head;
  return fmt::format("{}; {}", head, lives_elsewhere_text(addr->id, "kyt endpoint fork " + addr->id + fork_tail(a)));
}

// The refusals, in order; nullopt when the fork may go ahead.
std::optional<int> refusal(const EndpointAction::Fork& a, std::optional<store::InfoJson>& source) {
  if (auto valid = proto::validate_endpoint_id(a.new_id); !valid) {
    line("ERROR: invalid new id: " + valid.error().message());
    return kInvalidIdExit;
  }
  if (a.new_id == a.src) {
    line(fmt::format("SAME_ID:{} \u2014 a fork needs a new id (one perch per name per node)", a.new_id));
    return 1;
  }
  if (store::SubnetStore::load().find(a.subnet) == nullptr) {
    line(fmt::format("NO_SUBNET:{} \u2014 this node is not a member; the fork's home must be held", a.subnet));
    return 1;
  }
  // A source that is not an endpoint id names no perch here.
  if (proto::validate_endpoint_id(a.src)) source = store::read_info_json(store::perch_dir(a.src));
  if (!source) {
    line(no_source_line(a));
    return 1;
  }
  // What a stop left here of a source that another machine runs now is not
  // the endpoint: it is forked where it runs.
  if (!moved_to(a.src).empty()) {
    line(not_hosted_here_line("FORK", "fork", a.src));
    return 1;
  }
  if (store::read_info_json(store::perch_dir(a.new_id))) {
    line(fmt::format("TAKEN:{} \u2014 a perch already holds this id on this node", a.new_id));
    return 1;
  }
  if (auto nodes = holders_in_subnet(a.subnet, a.new_id); !nodes.empty()) {
    line(fmt::format("COLLISION:{} already exists in subnet '{}' on node(s): {} \u2014 pick another id (or rename "
                     "the holder first)",
                     a.new_id, a.subnet, fmt::join(nodes, ", ")));
    return 1;
  }
  return std::nullopt;
}

int delete_source(const context::ContextStore& ctx, const std::string& src) {
  const auto fail = [&](const std::string& error) {
    line(fmt::format("DELETE_SOURCE_FAIL:{}: {} (the fork is complete; re-run to delete)", src, error));
    return 1;
  };
  if (auto purged = context::purge_agent_context(ctx, src); !purged) return fail(purged.error().message());
  (void)store::remove_file_ok(store::ready_marker_path(src));
  (void)store::AgentRegistry::remove(src, store::ulkery_dir());
  if (auto removed = store::remove_home_tree(store::perch_dir(src)); !removed) return fail(removed.error().message());
  line(fmt::format("SOURCE_DELETED:{}", src));
  return 0;
}

}  // namespace

namespace {

// The fork of `a.src`, an id of this machine.
int fork_here(const EndpointAction::Fork& a) {
  std::optional<store::InfoJson> source;
  if (auto refused = refusal(a, source)) return *refused;

  auto ctx = context::context_store_root();
  if (!ctx) {
    line(fmt::format("CONTEXT_FAIL: {}", ctx.error().message()));
    return 1;
  }
  if (auto copied = context::fork_agent_context(*ctx, a.src, a.new_id); !copied) {
    line(fmt::format("FORK_FAIL:{} -> {}: {}", a.src, a.new_id, copied.error().message()));
    return 1;
  }
  const fs::path perch = store::perch_dir(a.new_id);
  std::error_code ec;
  platform::make_dirs(perch, ec);
  if (ec) {
    line(fmt::format("FORK_FAIL:{}: {}", a.new_id, ec.message()));
    return 1;
  }
  store::InfoJson info = store::InfoJson::new_record(a.new_id, std::to_string(store::unix_seconds_now()),
                                                     static_cast<std::uint32_t>(::getpid()), "", "ready_agent");
  info.home_subnet = a.subnet;
  info.adapter = source->adapter;
  info.resources = source->resources;
  if (auto written = store::write_info_json(perch, info); !written) {
    line(fmt::format("FORK_FAIL:{}: {}", a.new_id, written.error().message()));
    return 1;
  }
  (void)store::VisibilityStore::update([&](store::VisibilityStore& s) {
    (void)s.seed_sync_subnets(a.new_id, a.subnet);
    return true;
  });

  if (a.delete_source) {
    if (int failed = delete_source(*ctx, a.src); failed != 0) return failed;
  }
  line(fmt::format("FORKED:{} -> {} (home={}, copied-then-independent)", a.src, a.new_id, a.subnet));
  return 0;
}

}  // namespace

int cmd_endpoint_fork(const EndpointAction::Fork& a) {
  // An address naming this machine is its endpoint; another machine's has
  // no source here.
  const std::string tail = fork_tail(a);
  const auto src = local_id_or(a.src, LocalCommand{"FORK", "fork", tail}, [&] { return no_source_line(a); });
  if (!src) {
    line(src.error().line);
    return src.error().exit_code;
  }
  EndpointAction::Fork here = a;
  here.src = *src;
  return fork_here(here);
}

std::expected<EndpointAction::Fork, CliError> EndpointAction::Fork::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Fork{r.text("src"), r.text("new_id"), r.text("subnet"), r.flag("delete_source")});
}

}  // namespace kyt::cli
