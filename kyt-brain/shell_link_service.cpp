/*
 * Answers one request from another node to act on a shell in this node's perch tree. The stream is
 * read up to its first request, the peer is checked against the request's owner, and the action
 * named in the request is run. Each action yields an Answer, which carries both the words for the
 * reply record and the outcome handed back to the dispatcher. Every path that reads the stream
 * without error then finishes it with a send, which is empty when there was no request or the peer
 * was refused.
 */
#include "kyt-brain/shell_link_service.h"

#include <fmt/format.h>

#include <optional>

#include "kyt-codec/debug_escape.h"
#include "kyt-delivery/shell_delivery.h"
#include "kyt-identity/peer_access.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-shell/shell_actions.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-wire/link_records.h"

namespace kyt::brain {

namespace {

using shell::ShellLinkError;

// The reply record's words and what the serve reports.
struct Answer {
  std::string outcome;
  std::string detail;
  // Kept apart from the words above because the two can differ: a missing shell sends an empty
  // detail but reports "no shell".
  ShellLinkServeOutcome served;
};

Answer ok(std::string detail) { return {"ok", detail, ShellLinkOk{detail}}; }
Answer failed(std::string outcome, std::string detail, std::string text) {
  return {std::move(outcome), std::move(detail), ShellLinkFailed{std::move(text)}};
}
// The peer sees the same "fail" word as for a failed action; the distinction is kept in the served
// outcome.
Answer bad_request(std::string detail) { return {"fail", detail, ShellLinkBadRequest{detail}}; }

// The answer to an action's failure every table shares: no_shell, or fail
// with the error's text.
Answer action_failed(const ShellLinkError& error) {
  // Tested by type so that the peer gets a word of its own for a missing shell, which it can tell
  // from other failures without parsing text.
  if (std::holds_alternative<ShellLinkError::NoSuchInstance>(error.reason)) return failed("no_shell", "", "no shell");
  const std::string text = error.message();
  return failed("fail", text, text);
}

// After a command was queued: wake a persistent shell that is not online,
// then push a stdin shell's queue into its session.
std::string after_queued(const std::filesystem::path& root, std::string_view owner,
                         const shell::CommandQueued& queued) {
  std::string tail;
  if (queued.section.persistent) {
    // The status is read again after queueing. If the lookup fails or finds nothing, the wake is
    // skipped and the tail says nothing of it.
    const auto now = store::resolve_shell(root, owner, queued.name);
    if (now && *now && (*now)->second.status != "online") {
      // The shell may come online between the status read and this call. AlreadyOnline is
      // therefore left out of the tail, while other errors are noted there. The command is already
      // queued, so a failed wake does not turn the answer into a failure.
      auto woke = shell::relink_shell(root, owner, queued.name);
      if (woke)
        tail += fmt::format("; woke binary pid={}", woke->pid);
      else if (!std::holds_alternative<ShellLinkError::AlreadyOnline>(woke.error().reason))
        tail += fmt::format("; wake failed: {}", woke.error().message());
    }
  }
  // Independent of the wake above: a shell that is not persistent gets its queue delivered too. A
  // failed delivery is reported as pending, and the answer stays ok.
  if (queued.section.command_receipt == runtime::CommandReceipt::std_in) {
    auto written = daemon::deliver_to_shell(root, owner, queued.name);
    if (written)
      tail += "; " + daemon::stdin_delivery_text(*written);
    else
      tail += fmt::format("; stdin pending: {}", written.error().message());
  }
  return tail;
}

Answer run_cmd(const std::filesystem::path& root, const wire::ShellLinkRequest& request) {
  if (request.args.empty()) return bad_request("cmd action needs <op> [args\u2026]");
  const std::string& op = request.args.front();
  const std::vector<std::string> rest(request.args.begin() + 1, request.args.end());
  auto queued = shell::send_shell_command(root, request.owner, request.shell_ref, op, rest);
  if (!queued) {
    // Picked out before action_failed, which would flatten it into a plain "fail" and lose the
    // capability that has to be approved.
    if (auto* gated = std::get_if<ShellLinkError::NeedsApproval>(&queued.error().reason)) {
      const std::string detail = fmt::format("op needs approval on the shell's node ({}); approve there, then re-drive",
                                             gated->request.capability);
      return failed("needs_approval", detail, detail);
    }
    return action_failed(queued.error());
  }
  return ok(fmt::format("spooled op={} at {}{}", op, queued->name, after_queued(root, request.owner, *queued)));
}

Answer run_drive(const std::filesystem::path& root, const wire::ShellLinkRequest& request) {
  if (request.args.empty()) return bad_request("drive action needs <drive-type> <payload>");
  std::string payload;
  // Joins the arguments after the type with single spaces: "key", "a", "b" drives type "key" with
  // payload "a b". A type alone passes the check above and gives an empty payload.
  for (std::size_t i = 1; i < request.args.size(); ++i) payload += (i > 1 ? " " : "") + request.args[i];
  auto driven = shell::drive_shell(root, request.owner, request.shell_ref, request.args.front(), payload);
  if (!driven) return action_failed(driven.error());
  // A dropped frame still answers ok; the asking side learns of the drop from the detail text.
  if (driven->dropped) {
    return ok(fmt::format("dropped {} type={} (shell offline \u2014 drive never spools or wakes)", driven->name,
                          driven->drive_type));
  }
  return ok(fmt::format("drove {} type={} (live slot, latest-wins)", driven->name, driven->drive_type));
}

Answer run_relink(const std::filesystem::path& root, const wire::ShellLinkRequest& request) {
  auto relinked = shell::relink_shell(root, request.owner, request.shell_ref);
  if (relinked) return ok(fmt::format("relinked {} pid={} (online at bind)", relinked->name, relinked->pid));
  // The shell is already in the state asked for, so repeating a relink succeeds. This must come
  // before action_failed, which would answer "fail".
  if (std::holds_alternative<ShellLinkError::AlreadyOnline>(relinked.error().reason)) return ok("already online");
  return action_failed(relinked.error());
}

Answer run_action(const std::filesystem::path& root, const wire::ShellLinkRequest& request) {
  if (request.action == "cmd") return run_cmd(root, request);
  if (request.action == "drive") return run_drive(root, request);
  if (request.action == "relink") return run_relink(root, request);
  // Names are matched exactly, including case. The op id is echoed so the asking side can tie the
  // error to its request.
  return bad_request(fmt::format("unknown shell-link action {} (op {})", request.action, request.op_id));
}

}  // namespace

std::string shell_link_outcome_debug(const ShellLinkServeOutcome& outcome) {
  // One overload per alternative of the variant: std::visit does not compile if a new outcome is
  // added without its text here.
  struct Text {
    std::string operator()(const ShellLinkRefused&) const { return "Refused"; }
    std::string operator()(const ShellLinkOk& o) const { return "Ok(" + proto::debug_str(o.detail) + ")"; }
    std::string operator()(const ShellLinkFailed& o) const { return "Failed(" + proto::debug_str(o.text) + ")"; }
    std::string operator()(const ShellLinkBadRequest& o) const {
      return "BadRequest(" + proto::debug_str(o.text) + ")";
    }
  };
  return std::visit(Text{}, outcome);
}

std::expected<ShellLinkServeOutcome, std::string> serve_shell_link(HandedStream& stream, std::string_view origin,
                                                                   const std::filesystem::path& root) {
  daemon::BrokerClient& client = stream.client;
  const std::uint64_t stream_id = stream.stream_id;
  json::NdjsonReader<wire::ShellLinkRecord> reader;
  std::optional<wire::ShellLinkRequest> request;
  // The callback returns true to stop reading once a request is found, and false to ask for more.
  // The reader lives outside it, so a record split between two chunks can be completed by the
  // later one.
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view chunk) {
    // Replies are skipped; the first request is served and whatever follows
    // it in the chunk is dropped.
    for (auto& record : reader.feed(chunk)) {
      if (auto* asked = std::get_if<wire::ShellLinkRequest>(&record)) {
        request = std::move(*asked);
        return true;
      }
    }
    return false;
  });
  if (!end) return std::unexpected(end.error().text());
  // Reading ended without a request. There is nothing to reply to, so an empty final send finishes
  // the stream.
  if (!request) {
    if (auto sent = remote::send_on_stream(client, stream_id, "", true); !sent)
      return std::unexpected(sent.error().text());
    return ShellLinkBadRequest{"stream ended before a request"};
  }
  // Checked before the action is looked at, so a refused peer changes nothing and does not learn
  // whether its action or shell exists.
  if (store::peer_denied_access(request->owner, origin, false)) {
    if (auto sent = remote::send_on_stream(client, stream_id, "", true); !sent)
      return std::unexpected(sent.error().text());
    return ShellLinkRefused{};
  }
  Answer answer = run_action(root, *request);
  const wire::ShellLinkRecord reply{wire::ShellLinkReply{answer.outcome, answer.detail}};
  // The action has already run by now, so an error here means the reply was not sent, not that
  // nothing happened.
  if (auto sent = remote::send_on_stream(client, stream_id, json::ndjson_encode(reply), true); !sent)
    return std::unexpected(sent.error().text());
  return std::move(answer.served);
}

StreamOutcome serve_shell_link_route(HandedStream& stream, const ServeInput& input, const json::Value& /*first*/) {
  auto outcome = serve_shell_link(stream, input.peer_hex, input.paths.perch_root);
  // Only stream errors count as failed here; a refusal, a bad request or a failed action is still
  // a served stream, described in its text.
  if (!outcome) return StreamFailed{outcome.error()};
  return StreamServed{"shell link: " + shell_link_outcome_debug(*outcome)};
}

}  // namespace kyt::brain
