// kyt ring <target>: send the body read from standard input and wait for
// the reply.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/message_io.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_ring.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-proto/addr.h"
#include "kyt-remote/remote_target.h"
#include "kyt-store/data_home_paths.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// Longer waits are cut to this (ten years).
constexpr std::uint64_t kMaxRingSeconds = 10ull * 365 * 24 * 3600;

namespace {

// Ring waits on this machine's spools only: a target on another machine is
// told as such, with the road that does reach it, `kyt send` to the machine
// the registry lists the id on (the address itself when its node is that
// machine).
int ring_elsewhere(std::string_view target) {
  const auto addr = proto::QualifiedId::parse(target);
  const std::string id = addr ? addr->id : std::string(target.substr(0, target.find('@')));
  const store::SnapshotSet snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  const std::vector<std::string> listing = nodes_listing(id);
  std::optional<std::string> named;
  if (addr && addr->node) {
    const remote::RemoteResolution where =
        remote::resolve_remote_target(snapshots, *addr, store::local_node_id_hex().value_or(""));
    if (const auto* found = std::get_if<remote::RemoteFound>(&where)) named = found->node;
    if (std::holds_alternative<remote::RemoteOwnNode>(where)) named = store::local_node_id_hex();
  }
  const auto line = [&](const std::string& where, const std::string& send_to) {
    print_err(fmt::format(
        "RING_LOCAL_ONLY:{0} \u2014 kyt ring reaches only endpoints of this machine{1}; kyt send {2} delivers to "
        "it there (its reply comes to the sender's listener)\n",
        target, where, send_to));
    return 1;
  };
  if (named && std::ranges::find(listing, *named) != listing.end())
    return line(fmt::format(", and {} is on {}", id, remote::node_display(*named, snapshots)), std::string(target));
  if (!named) {
    // A bare id: the machine the registry places it on.
    if (const auto node = remote::hosting_node_name(id))
      return line(fmt::format(", and {} is on {}", id, *node), std::string(target));
    return line("", std::string(target));
  }
  // The address names a machine that does not list the id: the road goes
  // to one that does.
  const std::string not_there = proto::terminal_safe_line(*addr->node);
  if (listing.empty()) {
    print_err(fmt::format("RING_LOCAL_ONLY:{} \u2014 kyt ring reaches only endpoints of this machine, and {} does not "
                          "list {} (`kyt endpoint list` shows where it lives)\n",
                          target, not_there, id));
    return 1;
  }
  std::vector<std::string> shown;
  for (const std::string& node : listing) shown.push_back(remote::node_display(node, snapshots));
  return line(fmt::format(", and {} is on {}, not {}", id, fmt::join(shown, ", "), not_there),
              fmt::format("{}@{}", id, shown.size() == 1 ? shown.front() : std::string("<node>")));
}

}  // namespace

int cmd_ring(const CliCommand::Ring& a) {
  if (!address_usable(a.target)) return kInvalidIdExit;
  std::string sender;
  if (a.from) sender = *a.from;
  else sender = resolve_self_id().value_or("");
  if (sender.empty()) {
    print_err("NO_SELF: ring needs a sender id (--from <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // An address naming this machine is the endpoint here.
  const std::string target = remote::local_endpoint_of(a.target);
  if (target.find('@') != std::string::npos) {
    // A node part that names no member is no machine kyt send reaches.
    if (auto unknown = unknown_node_line(a.target)) {
      print_err(*unknown + "\n");
      return 1;
    }
    return ring_elsewhere(a.target);
  }
  // Where the id lives cannot be told from what cannot be read.
  if (auto closed = whereabouts_unreadable(target)) {
    print_err(fmt::format("RING_FAIL:{}: {}\n", a.target, *closed));
    return 1;
  }
  // An id stopped here that another machine runs now, or one this machine
  // yielded to another that holds it, is not waited on here.
  if (!moved_to(target).empty() || !yielded_to(target).empty()) return ring_elsewhere(a.target);
  std::string body = read_stdin_text();
  auto out = daemon::run_ring(target, sender, body, std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(a.timeout, kMaxRingSeconds))),
                              store::ulkery_dir());
  using K = daemon::RingOutcome::Kind;
  switch (out.kind) {
    case K::Reply:
      print_data(message_event(out.reply.from, out.reply.body) + "\n");
      if (out.frame) out.frame->acknowledge();
      return 0;
    case K::NoReply:
      print_err(fmt::format("TIMEOUT:{} did not reply within {}s\n", a.target, a.timeout));
      return 0;
    case K::Queued:
      print_status_line("QUEUED:" + a.target);
      return 0;
    case K::SentViaOwnListener:
      print_status_line(fmt::format("SENT:{} (reply will arrive on your listener)", a.target));
      return 0;
    case K::NoPerch:
      if (remote::hosting_node_name(target)) return ring_elsewhere(a.target);
      print_err(fmt::format("NO_PERCH:{} is not listening\n", a.target));
      return 1;
    case K::Empty:
      print_err(fmt::format("EMPTY_MSG: refusing to ring {} with an empty message\n", a.target));
      return 1;
    case K::Failed:
      break;
  }
  print_err(fmt::format("RING_FAIL:{}: {}\n", a.target, out.error));
  return 1;
}

std::expected<CliCommand::Ring, CliError> CliCommand::Ring::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Ring{r.text("target"), r.opt_text("from"), r.u64("timeout")});
}

}  // namespace kyt::cli
