/*
 * Turns an endpoint address into a broker connection, and connections into terminal attach
 * streams. dial_endpoint_node works through identity, parsing, resolution and dialling in order,
 * and returns at the first step that fails with the kind for that step. attach_with_retry runs
 * attach_attempt against one AttachContext, whose connection slot is emptied by the first attempt,
 * so a repeat has to dial for itself. probe_node_serves_subnet skips address resolution and starts
 * from a node id.
 */
#include "kyt-remote/attach_dial.h"

#include <fmt/format.h>

#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/remote_wake_retry.h"
#include "kyt-proto/node_key.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-remote/remote_target.h"

namespace kyt::remote {

namespace {

BrokerError io_error(std::string text) { return BrokerError{proto::IpcErrc::Io, std::move(text), 0}; }

// Whether the newest listed row of `id` on `node` says there is no session
// to attach to there.
bool listed_without_hosted_session(const store::SnapshotSet& snapshots, std::string_view id, std::string_view node) {
  const proto::Instance* newest = nullptr;
  for (const auto& [subnet, registry] : snapshots) {
    const auto rows = registry.by_id.find(std::string(id));
    if (rows == registry.by_id.end()) continue;
    // The comparison is strict, so of two rows with equal epochs the one met first stays. The
    // pointer stays usable because the snapshots are held by const reference and not changed.
    for (const proto::Instance& row : rows->second)
      if (row.node == node && proto::row_is_listed(registry, row) && (!newest || row.epoch > newest->epoch))
        newest = &row;
  }
  // With no matching row the answer is false: nothing listed is not evidence that the session is
  // missing.
  return newest && proto::row_has_no_hosted_session(*newest);
}

}  // namespace

NodeDialOutcome dial_endpoint_node(BrokerClient& client, std::string_view address) {
  using K = NodeDialOutcome::Kind;
  auto key = store::load_node_key();
  if (!key) return {K::Unreachable, "?", 0, fmt::format("node identity: {}", key.error().message())};
  // This node's own id goes into the resolution, which needs it to tell an instance here from one
  // elsewhere.
  const std::string own_node = proto::key_to_hex(key->verifying_key().bytes());
  auto addr = proto::QualifiedId::parse(address);
  if (!addr) return {K::Unreachable, "?", 0, fmt::format("bad address: {}", addr.error().message())};
  const auto snapshots = proto::load_subnet_registries(store::registry_snapshot_dir());
  const RemoteResolution resolution = resolve_remote_target(snapshots, *addr, own_node);
  if (const auto* ambiguous = std::get_if<RemoteAmbiguous>(&resolution)) return {K::Ambiguous, "", 0, ambiguous->text};
  if (const auto* unknown = std::get_if<RemoteUnknownNode>(&resolution))
    return {K::UnknownNode, "", 0, unknown_node_text(unknown->node_part)};
  const auto* found = std::get_if<RemoteFound>(&resolution);
  if (!found) return {K::NotFound, "", 0, ""};
  const std::string name = node_display(found->node, snapshots);
  auto dial_addr = store::dial_address_for_node(found->node);
  if (!dial_addr) return {K::Unreachable, name, 0, "no dialable address"};
  auto dialed = client.net_dial(*dial_addr);
  if (!dialed) return {K::Unreachable, name, 0, dialed.error().text()};
  // The flag is a hint from the stored rows and does not stop the dial; the connection is already
  // open at this point.
  return {K::Dialed, name, dialed->conn_id, "", listed_without_hosted_session(snapshots, addr->id, found->node)};
}

BrokerResult<std::uint64_t> attach_attempt(AttachContext& context, std::uint64_t op_id) {
  BrokerClient& client = *context.client;
  std::uint64_t conn_id = 0;
  if (context.dialed_conn) {
    conn_id = *context.dialed_conn;
    // Emptied before the stream is opened, so a failed open cannot hand the same lost connection
    // to the next attempt.
    context.dialed_conn.reset();
  } else if (context.local) {
    auto dialed = client.net_dial_loopback();
    if (!dialed) return std::unexpected(io_error(fmt::format("loopback re-dial: {}", dialed.error().text())));
    conn_id = dialed->conn_id;
  } else {
    const NodeDialOutcome dialed = dial_endpoint_node(client, context.target);
    // Whatever the kind, the caller gets one message and the detailed text is dropped.
    if (dialed.kind != NodeDialOutcome::Kind::Dialed)
      return std::unexpected(io_error(fmt::format("'{}' is no longer reachable", context.target)));
    conn_id = dialed.conn_id;
  }
  return open_attach_stream(client, conn_id, context.session_id, 0, op_id, proto::Minter::Rc, context.intent,
                            context.endpoint_id, context.input);
}

BrokerResult<std::uint64_t> attach_with_retry(std::atomic<std::uint64_t>& counter, AttachContext& context) {
  const std::function<std::expected<std::uint64_t, std::string>()> next = [&]() { return counter.fetch_add(1); };
  const std::function<BrokerResult<std::uint64_t>(std::uint64_t)> attempt = [&](std::uint64_t op_id) {
    return attach_attempt(context, op_id);
  };
  // The first id is drawn here and the second inside next, if a retry happens. From a counter at
  // 0, a retried attach uses 0 and 1 and leaves 2; one without a retry leaves 1.
  return daemon::retry_once_after_lost_pipe<std::uint64_t>(counter.fetch_add(1), next, attempt);
}

bool probe_node_serves_subnet(std::string_view node_hex, std::string_view subnet, const RemoteRoadDeps& deps) {
  if (!deps.ensure_daemon()) return false;
  auto client = deps.connect();
  if (!client) return false;
  // Only a well-formed node id is dialled; its stored address when it has one.
  auto dial_addr = store::dial_address_for_node(node_hex);
  if (!dial_addr) return false;
  auto dialed = client->net_dial(*dial_addr);
  if (!dialed) return false;
  auto serving = probe_remote_serving(*client, dialed->conn_id, subnet, deps.reply_bound);
  // Both parts are needed: the first says a reply came, the second what it said.
  return serving && *serving;
}

}  // namespace kyt::remote
