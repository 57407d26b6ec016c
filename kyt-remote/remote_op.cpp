#include "kyt-remote/remote_op.h"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "kyt-codec/hex.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/remote_wake_retry.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt-proto/node_key.h"
#include "kyt-remote/redial.h"
#include "kyt-remote/remote_target.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/fresh_number.h"

namespace kyt::remote {

namespace {

// Where the common road ended before the exchange.
struct RoadEnd {
  // Local: a file of this data home could not be used.
  enum class Kind { Ambiguous, NotFound, UnknownNode, Local, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

// What the common road hands to the exchange.
struct Road {
  BrokerClient client;
  std::string node;          // the dialled node's full id
  std::string bare_id;       // the address's endpoint id
  std::uint64_t op_value = 0;   // the counter's value
  std::uint64_t broker_op = 0;  // the broker's operation id: fresh_op_number()
  std::string op_id;            // cli_op_text(own node, op_value, broker_op)
  json::Value dial_addr;
};

std::expected<std::uint64_t, std::string> advance_cli_counter() {
  auto counter = store::EpochCounter::load(store::cli_ops_path());
  auto next = counter.next();
  if (!next) return std::unexpected(fmt::format("op counter: {}", next.error().message()));
  return *next;
}

RoadEnd failed(std::string text) { return RoadEnd{RoadEnd::Kind::Failed, std::move(text)}; }
RoadEnd failed_here(std::string text) { return RoadEnd{RoadEnd::Kind::Local, std::move(text)}; }

// Node identity, snapshots, op counter, address and resolution are all
// files of this data home; only a target that resolves to another node
// makes the road start the daemon and connect to its broker, so a mistyped
// local id never starts a daemon. The counter advances before the address
// is parsed: every call that gets that far consumes a number.
// A snapshot or the peer-address file that does not decode is set aside
// (said on standard error) and its path added to `set_aside`.
std::expected<Road, RoadEnd> common_road(std::string_view target, const RemoteRoadDeps& deps,
                                         std::vector<std::filesystem::path>* set_aside = nullptr) {
  auto key = store::load_node_key();
  if (!key) return std::unexpected(failed_here(fmt::format("node identity: {}", key.error().message())));
  const std::string own_node = proto::key_to_hex(key->verifying_key().bytes());
  const auto snapshots = store::load_registry_snapshots(store::registry_snapshot_dir(), set_aside);

  auto op_value = advance_cli_counter();
  if (!op_value) return std::unexpected(failed_here(op_value.error()));
  auto addr = proto::QualifiedId::parse(target);
  if (!addr) return std::unexpected(failed(fmt::format("bad address: {}", addr.error().message())));

  const RemoteResolution resolution = resolve_remote_target(snapshots, *addr, own_node);
  if (const auto* ambiguous = std::get_if<RemoteAmbiguous>(&resolution))
    return std::unexpected(RoadEnd{RoadEnd::Kind::Ambiguous, ambiguous->text});
  if (const auto* unknown = std::get_if<RemoteUnknownNode>(&resolution))
    return std::unexpected(RoadEnd{RoadEnd::Kind::UnknownNode, unknown_node_text(unknown->node_part)});
  const auto* found = std::get_if<RemoteFound>(&resolution);
  if (!found) return std::unexpected(RoadEnd{RoadEnd::Kind::NotFound, ""});
  auto dial_addr = store::dial_address_for_node(found->node, set_aside);
  if (!dial_addr) return std::unexpected(failed(fmt::format("no dialable address for {}", found->node)));

  if (!deps.ensure_daemon()) return std::unexpected(failed("daemon did not come up"));
  auto client = deps.connect();
  if (!client) return std::unexpected(failed(fmt::format("broker connect: {}", client.error().text())));
  const std::uint64_t broker_op = fresh_op_number();
  return Road{std::move(*client), found->node, addr->id, *op_value, broker_op,
              cli_op_text(own_node, *op_value, broker_op), std::move(*dial_addr)};
}

template <class Outcome>
Outcome road_end(const RoadEnd& end) {
  switch (end.kind) {
    case RoadEnd::Kind::Ambiguous:
      return Outcome{Outcome::Kind::Ambiguous, "", end.text};
    case RoadEnd::Kind::NotFound:
      return Outcome{Outcome::Kind::NotFound, "", ""};
    case RoadEnd::Kind::UnknownNode:
      return Outcome{Outcome::Kind::UnknownNode, "", end.text};
    case RoadEnd::Kind::Local:
    case RoadEnd::Kind::Failed:
      break;
  }
  return Outcome{Outcome::Kind::Failed, "", end.text};
}

// "40s", "300ms": the bound a send waited for its answer.
std::string bound_text(std::optional<std::chrono::milliseconds> bound) {
  const auto ms = bound.value_or(kExchangeBound).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Why an exchange whose connection was lost has no answer: the dial made
// again failed.
std::string lost_and_redial_failed(const BrokerError& error) {
  return fmt::format("the connection was lost and dialling again failed: {}", error.text());
}

// A text from the other node, made safe to print on one line.
std::string peer_text(std::string_view text) { return proto::terminal_safe_line(text); }

}  // namespace

std::uint64_t fresh_op_number() { return store::fresh_id_number(); }

std::string cli_op_text(std::string_view own_node, std::uint64_t counter, std::uint64_t fresh) {
  return fmt::format("{}:cli:{}:{:016x}", own_node, counter, fresh);
}

BrokerResult<BrokerClient> bounded_client(platform::LocalStream stream, std::chrono::milliseconds bound) {
  stream.set_read_deadline(std::chrono::steady_clock::now() + bound);
  return BrokerClient::over_stream(std::move(stream));
}

RemoteRoadDeps default_road_deps() {
  RemoteRoadDeps deps;
  deps.ensure_daemon = [] { return daemon::ensure_daemon(); };
  // No reader thread: a command's standard error carries its outcome line only.
  deps.connect = []() -> BrokerResult<BrokerClient> {
    auto name = daemon::broker_socket_name_here();
    if (!name) return std::unexpected(std::move(name.error()));
    auto stream = proto::connect_ipc(*name);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return bounded_client(std::move(*stream), kExchangeBound);
  };
  // What a reply is waited for: the client's read deadline.
  deps.reply_bound = kExchangeBound;
  return deps;
}

RemoteOpOutcome send_wan_to_node(BrokerClient& client, const std::string& node, const json::Value& dial_addr,
                                 const wire::WanMessage& message, std::optional<std::chrono::milliseconds> reply_bound) {
  using K = RemoteOpOutcome::Kind;
  auto dialed = client.net_dial(dial_addr);
  if (!dialed) return {K::Failed, "", dialed.error().text()};
  auto outcome = exchange_wan_message(client, dialed->conn_id, message, reply_bound);
  if (!outcome) {
    // Not handed over (the stream did not open, or its frame was not
    // written): when the connection went meanwhile, a new one is tried once.
    auto again = redial_for_retry(client, dial_addr, dialed->conn_id);
    if (!again || !*again) return {K::Failed, "", outcome.error().text()};
    outcome = exchange_wan_message(client, **again, message, reply_bound);
    if (!outcome) return {K::Failed, "", outcome.error().text()};
  } else if (*outcome == WanOutcome::Ended) {
    // The stream ended unanswered. When its connection is gone, the
    // message goes once more on a new one under the same operation id, so
    // the far node takes it once whichever copy arrived.
    auto again = redial_for_retry(client, dial_addr, dialed->conn_id);
    if (!again) return {K::Unconfirmed, node, lost_and_redial_failed(again.error())};
    if (*again) {
      auto second = exchange_wan_message(client, **again, message, reply_bound);
      if (!second) return {K::Unconfirmed, node, second.error().text()};
      outcome = *second;
    }
  }
  switch (*outcome) {
    case WanOutcome::Delivered:
      return {K::Ok, node, "delivered"};
    case WanOutcome::Spooled:
      return {K::Ok, node, "spooled"};
    case WanOutcome::Duplicate:
      return {K::Ok, node, "duplicate"};
    case WanOutcome::Refused:
      return {K::Refused, node, ""};
    case WanOutcome::NoPerch:
      return {K::NoPerch, node, ""};
    case WanOutcome::TimedOut:
      return {K::Unconfirmed, node, fmt::format("peer did not ack within {}", bound_text(reply_bound))};
    case WanOutcome::Ended:
    case WanOutcome::Unconfirmed:
      break;
  }
  return {K::Unconfirmed, node, ""};
}

namespace {

std::string set_aside_note(const std::vector<std::filesystem::path>& set_aside) {
  std::string out;
  for (const std::filesystem::path& path : set_aside) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} did not decode and was set aside (it is rebuilt from peers)", path.string());
  }
  return out;
}

RemoteOpOutcome send_remote_op_once(std::string_view target, std::string_view from, std::string_view body,
                                    const RemoteRoadDeps& deps, std::vector<std::filesystem::path>& set_aside) {
  using K = RemoteOpOutcome::Kind;
  auto road = common_road(target, deps, &set_aside);
  if (!road && road.error().kind == RoadEnd::Kind::Local) return {K::LocalFailed, "", road.error().text};
  if (!road) return road_end<RemoteOpOutcome>(road.error());
  const wire::WanMessage message{road->bare_id, std::string(from), std::string(body), road->op_id};
  return send_wan_to_node(road->client, road->node, road->dial_addr, message, deps.reply_bound);
}

}  // namespace

RemoteOpOutcome send_remote_op(std::string_view target, std::string_view from, std::string_view body,
                               const RemoteRoadDeps& deps) {
  std::vector<std::filesystem::path> set_aside;
  RemoteOpOutcome out = send_remote_op_once(target, from, body, deps, set_aside);
  out.set_aside_note = set_aside_note(set_aside);
  return out;
}

RemoteRestOutcome send_remote_rest_op(std::string_view target, std::string_view event,
                                      const RemoteRoadDeps& deps) {
  using K = RemoteRestOutcome::Kind;
  auto road = common_road(target, deps);
  if (!road) return road_end<RemoteRestOutcome>(road.error());
  std::uint64_t used = 0;                // the connection the last attempt went on
  std::optional<std::uint64_t> redialed;  // the connection a redial made, for the next attempt
  const std::function<BrokerResult<RestRequestResult>(std::uint64_t)> attempt =
      [&](std::uint64_t broker_op) -> BrokerResult<RestRequestResult> {
    if (redialed) {
      used = *std::exchange(redialed, std::nullopt);
    } else {
      auto dialed = road->client.net_dial(road->dial_addr);
      if (!dialed) return std::unexpected(std::move(dialed.error()));
      used = dialed->conn_id;
    }
    return send_rest_request(road->client, used, road->bare_id, event, road->op_id, broker_op, proto::Minter::Cli,
                             deps.reply_bound);
  };
  // The second attempt is another operation for the broker: the counter
  // moves on, and the broker gets a fresh number.
  const std::function<std::expected<std::uint64_t, std::string>()> next =
      []() -> std::expected<std::uint64_t, std::string> {
    if (auto moved = advance_cli_counter(); !moved) return moved;
    return fresh_op_number();
  };
  auto result = daemon::retry_once_after_lost_pipe<RestRequestResult>(road->broker_op, next, attempt);
  // No answer, or no stream, on a connection that is gone now: asked once
  // more on a new one. An edge goes to a state, so a first request that
  // did reach the old daemon leaves the second nothing to do (no_edge).
  const bool unanswered = result ? result->kind == RestRequestResult::Kind::NoReply && !result->timed_out
                                 : used != 0 && !daemon::is_no_longer_held(result.error());
  if (unanswered) {
    auto again = redial_for_retry(road->client, road->dial_addr, used);
    if (!again && result) return {K::Failed, "", lost_and_redial_failed(again.error())};
    if (again && *again) {
      auto op = next();
      if (!op) return {K::Failed, "", op.error()};
      redialed = **again;
      result = attempt(*op);
    }
  }
  if (!result) return {K::Failed, "", result.error().text()};
  switch (result->kind) {
    case RestRequestResult::Kind::Edge:
      return {K::Edge, road->node, peer_text(result->detail)};
    case RestRequestResult::Kind::NoEdge:
      return {K::NoEdge, road->node, ""};
    case RestRequestResult::Kind::NoReply:
      return {K::NoReply, road->node, ""};
    case RestRequestResult::Kind::Failed:
      break;
  }
  return {K::OtherOutcome, road->node, peer_text(result->detail)};
}

RemoteShellOutcome send_remote_shell_link(std::string_view target, std::string_view shell_ref,
                                          std::string_view action, const std::vector<std::string>& args,
                                          const RemoteRoadDeps& deps) {
  using K = RemoteShellOutcome::Kind;
  auto road = common_road(target, deps);
  if (!road) return road_end<RemoteShellOutcome>(road.error());
  auto dialed = road->client.net_dial(road->dial_addr);
  if (!dialed) return {K::Failed, "", dialed.error().text()};
  const ShellLinkAsk ask{road->bare_id, std::string(shell_ref), std::string(action), args, road->op_id};
  auto answer = exchange_shell_link(road->client, dialed->conn_id, ask, road->broker_op, proto::Minter::Cli,
                                    deps.reply_bound);
  // Not handed over, or no answer, on a connection that is gone now: asked
  // once more on a new one, with a fresh operation for the broker. Only a
  // request that did not reach the old connection, or a relink (a shell
  // online already is left as it is), is asked again: the far node keeps
  // no record of a command or a drive it took, so one that reached the old
  // daemon before it died would be queued or typed twice.
  const bool unanswered = !answer || (answer->kind == ShellLinkAnswer::Kind::NoReply && !answer->timed_out);
  if (unanswered) {
    auto again = redial_for_retry(road->client, road->dial_addr, dialed->conn_id);
    if (!again && answer) return {K::Failed, "", lost_and_redial_failed(again.error())};
    if (again && *again) {
      if (answer && action != "relink") {
        return {K::Failed, "",
                fmt::format("the connection was lost before {} answered; whether it took the {} is not known, "
                            "so it is not asked again (`kyt shell {} …` asks anew)",
                            road->node, action, action)};
      }
      if (auto moved = advance_cli_counter(); !moved) return {K::Failed, "", moved.error()};
      answer = exchange_shell_link(road->client, **again, ask, fresh_op_number(), proto::Minter::Cli,
                                   deps.reply_bound);
    }
  }
  if (!answer) return {K::Failed, "", answer.error().text()};
  switch (answer->kind) {
    case ShellLinkAnswer::Kind::Ok:
      return {K::Ok, road->node, peer_text(answer->detail)};
    case ShellLinkAnswer::Kind::NoShell:
      return {K::NoShell, road->node, ""};
    case ShellLinkAnswer::Kind::NoReply:
      return {K::NoReply, road->node, ""};
    case ShellLinkAnswer::Kind::Other:
      break;
  }
  return {K::OtherOutcome, road->node, peer_text(answer->detail)};
}

}  // namespace kyt::remote
