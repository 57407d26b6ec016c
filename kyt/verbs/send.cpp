// kyt send <target>: deliver the body read from standard input to an
// endpoint and print one outcome line.
#include <fmt/format.h>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_id_check.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/message_io.h"
#include "kyt-cli/messaging_roads.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/roster_store.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/endpoint_type.h"
#include "kyt-proto/event_markup.h"
#include "kyt-remote/remote_target.h"
#include "kyt-store/computer_name.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

std::string node_sender() {
  auto label = store::node_label_or_default(std::nullopt);
  return label ? "cli@" + *label : std::string("cli");
}

// The endpoint type of the caller's own perch, when it has one.
std::optional<proto::EndpointType> own_type(const std::optional<std::string>& own) {
  if (!own || own->empty() || !proto::validate_endpoint_id(*own)) return std::nullopt;
  auto info = store::read_info_json(store::perch_dir(*own));
  if (!info) return std::nullopt;
  return proto::EndpointType::parse(info->state);
}

void fail_line(const std::string& line) { print_err(line + "\n"); }

int force_native(const CliCommand::Send& a, const std::string& sender, const std::string& text,
                 const MessagingRoads& roads) {
  const std::string& t = a.target;
  constexpr std::string_view tail = "--force-native is binary-or-nothing (not spooled)";
  if (text.empty()) {
    fail_line(fmt::format("FORCE_NATIVE_UNDELIVERED:{}: empty message (leg=empty) — {}", t, tail));
    return 1;
  }
  if (!roads.probe_daemon()) {
    fail_line(fmt::format(
        "FORCE_NATIVE_UNDELIVERED:{}: daemon not running — no broker to inject through "
        "(leg=cli-gate-no-daemon); {}", t, tail));
    return 1;
  }
  // Hosted: its perch says so and the registry holds no listener of its own.
  const bool hosted = roads.takes_injection(t) && !daemon::live_listener_address(t, store::ulkery_dir());
  switch (hosted ? roads.inject(t, sender, text, true) : InjectResult::NotHosted) {
    case InjectResult::Delivered:
      print_status_line("SENT:" + t);
      return 0;
    case InjectResult::NotHosted:
      fail_line(fmt::format(
          "FORCE_NATIVE_UNDELIVERED:{}: not a broker-hosted controllable endpoint, or the broker "
          "was unreachable (leg=cli-gate-not-hosted); {}", t, tail));
      return 1;
    case InjectResult::SpooledActive:
      fail_line(fmt::format(
          "FORCE_NATIVE_UNDELIVERED:{}: broker spooled — endpoint is ACTIVE (mid-turn, no idle "
          "inject window) (leg=broker-spooled-active); {}", t, tail));
      return 1;
    case InjectResult::SpooledNoBinary:
      break;
  }
  fail_line(fmt::format(
      "FORCE_NATIVE_UNDELIVERED:{}: broker spooled — no working translation binary (idle but "
      "faulted/absent, or no hosted session) (leg=broker-spooled-no-binary); {}", t, tail));
  return 1;
}

// The endpoint part of a target: the lines of the remote road add the full
// id of the node that answered, so a target that already names its node
// (`bob@<node>`) must not show it twice.
std::string_view endpoint_part(std::string_view target) { return target.substr(0, target.find('@')); }

int remote(const CliCommand::Send& a, const std::string& sender, const std::string& text,
           const MessagingRoads& roads) {
  // Removed from every subnet it holds, this node reaches nobody: it says
  // so rather than try.
  const RemovalStanding standing = removal_standing();
  if (standing.everywhere()) {
    print_removed(standing.removed);
    return 1;
  }
  RemoteOutcome r = roads.send_remote(a.target, sender, text);
  const std::string_view t = endpoint_part(a.target);
  using K = RemoteOutcome::Kind;
  if (r.kind != K::Ok) print_removed(standing.removed);
  // A failure that a damaged local file may have caused names that file.
  const auto fail_noting = [&r](const std::string& line) {
    print_err(r.set_aside_note.empty() ? line + "\n" : line + " \u2014 " + r.set_aside_note + "\n");
  };
  switch (r.kind) {
    case K::Ok:
      if (r.text == "delivered") print_status_line(fmt::format("SENT(WAN):{}@{}", t, r.node));
      else print_status_line(fmt::format("SENT(WAN):{}@{} ({})", t, r.node, r.text));
      return 0;
    case K::Refused:
      fail_noting(fmt::format("WAN_REFUSED:{}@{} — the receiver denied the message (access gate)", t, r.node));
      return 1;
    case K::NoPerch:
      fail_noting(fmt::format(
          "WAN_NO_PERCH:{} — no perch on {} (stale route? the endpoint may have moved or stopped)", t, r.node));
      return 1;
    case K::Unconfirmed:
      fail_noting(fmt::format(
          "WAN_UNCONFIRMED:{}@{} — delivery not confirmed ({}; it may be offline or on an old version)", t, r.node,
          r.text.empty() ? "peer did not ack" : r.text));
      return 1;
    case K::Ambiguous:
      fail_noting(fmt::format("AMBIGUOUS:{} — {}", a.target, r.text));
      return 1;
    case K::NotFound:
      fail_noting(fmt::format("NO_PERCH:{} is not listening", a.target));
      return 1;
    case K::UnknownNode:
      fail_noting(fmt::format("UNKNOWN_NODE:{} \u2014 {}", a.target, r.text));
      return 1;
    case K::LocalFailed:
      fail_noting(fmt::format("SEND_FAIL:{} — {}", a.target, r.text));
      return 1;
    case K::Failed:
      break;
  }
  fail_noting(fmt::format("WAN_FAIL:{} — {}", a.target, r.text));
  return 1;
}

}  // namespace

int cmd_send(const CliCommand::Send& given) {
  if (!address_usable(given.target)) return kInvalidIdExit;
  // An address that names this node is the endpoint here: the local roads
  // take it as a plain id.
  CliCommand::Send a = given;
  a.target = remote::local_endpoint_of(given.target);
  const MessagingRoads& roads = messaging_roads();
  // The caller's own id costs a walk of the process ancestry and of every
  // perch: look it up once, and only when it is needed.
  std::optional<std::optional<std::string>> own_cache;
  auto own_id = [&]() -> const std::optional<std::string>& {
    if (!own_cache) own_cache.emplace(resolve_self_id());
    return *own_cache;
  };
  std::string sender;
  if (a.from) sender = *a.from;
  else sender = own_id().value_or("");
  if (sender.empty()) sender = node_sender();

  std::string body = daemon::trim_message(read_stdin_text());

  std::string text = body;
  if (!body.empty()) {
    proto::EventAttrs attrs{{"from", sender}};
    if (a.json_payload) attrs.emplace_back("json", *a.json_payload);
    if (a.user_msg) {
      std::string_view type = proto::event_type_for_sender(true, own_type(own_id()));
      if (type == "user-msg") {
        text = a.json_payload ? proto::render_event("user-msg", attrs, body)
                              : proto::render_user_msg_event(sender, body);
      } else {
        if (a.json_payload) text = proto::render_event("msg", attrs, body);
        print_err(fmt::format(
            "USER_MSG_RESTAMP:{}: sender is not a user-backed origin — delivered as plain msg\n", a.target));
      }
    } else if (a.json_payload) {
      text = proto::render_event("msg", attrs, body);
    }
  }

  if (a.force_native) return force_native(a, sender, text, roads);

  // An id stopped here that another machine runs now is sent there, not
  // queued for a program that no longer runs here; so is one this machine
  // yielded to another that holds it, as every other machine sends it. An
  // address naming this machine keeps to it.
  if (a.target == given.target && !text.empty() && !a.active_only) {
    std::vector<std::string> moved = moved_to(a.target);
    if (moved.empty()) moved = yielded_to(a.target);
    if (moved.size() == 1) {
      CliCommand::Send there = a;
      there.target = a.target + "@" + moved.front();
      return remote(there, sender, text, roads);
    }
    if (!moved.empty()) return remote(a, sender, text, roads);
  }

  std::string window = a.active_only ? "active_only" : a.idle_only ? "idle_only" : "default";
  // Whether the target is hosted is decided from local files before any
  // daemon round trip, and the registry is read once for both roads: a
  // listener of the target's own settles it (not hosted), so a send to a
  // listener never asks the daemon. A road that cannot be taken reads
  // nothing.
  const bool may_listen = !text.empty() && !a.active_only && proto::validate_endpoint_id(a.target);
  const bool may_inject = !text.empty() && (!a.active_only || a.prefer_native);
  std::optional<daemon::ListenerLookup> lookup;
  auto read_registry = [&] { lookup.emplace(daemon::live_listener_address(a.target, store::ulkery_dir())); };
  if (may_listen) read_registry();
  if (may_inject && !(lookup && lookup->address) && roads.takes_injection(a.target)) {
    if (!lookup) read_registry();
    if (!lookup->address) {
      if (roads.probe_daemon() && roads.inject(a.target, sender, text, a.prefer_native) == InjectResult::Delivered) {
        print_status_line("SENT:" + a.target);
        return 0;
      }
      // A listener may have registered meanwhile: delivery reads the
      // registry again.
      lookup.reset();
    }
  }

  // Only a plain endpoint id names a perch folder here; anything else (an
  // address of another node, or text that would leave the perch tree) goes
  // on to the other roads.
  daemon::DeliveryResult local = daemon::LocalDelivery::NoPerch;
  if (text.empty()) {
    local = daemon::LocalDelivery::Empty;
  } else if (proto::validate_endpoint_id(a.target)) {
    local = daemon::deliver(a.target, {sender, text},
                            {.registry_dir = store::ulkery_dir(),
                             .listener = std::move(lookup),
                             .trim = true,
                             .perch = daemon::PerchCheck::BeforeStore,
                             .window = window,
                             .ephemeral = a.ephemeral});
  }
  if (!local) {
    fail_line(fmt::format("SPOOL_FAIL:{}: message not stored: {}", a.target, local.error().message()));
    return 1;
  }
  switch (*local) {
    case daemon::LocalDelivery::Delivered:
      print_status_line("SENT:" + a.target);
      return 0;
    case daemon::LocalDelivery::Queued:
      if (a.active_only) {
        print_status_line(fmt::format("{}:{}", "DEFERRED", a.target));
      } else if (roads.perch_is_idle(a.target) && roads.probe_daemon() &&
                 roads.drain_spool_to_endpoint(a.target) > 0) {
        print_status_line("SENT:" + a.target);
      } else {
        print_status_line(fmt::format("{}:{}", a.idle_only ? "QUEUED(idle-only)" : "QUEUED", a.target));
      }
      return 0;
    case daemon::LocalDelivery::Empty:
      fail_line(fmt::format("EMPTY_MSG: refusing to send empty message to {}", a.target));
      return 1;
    case daemon::LocalDelivery::NoPerch:
    case daemon::LocalDelivery::Duplicate:   // not asked for here
    case daemon::LocalDelivery::NotReached:  // not asked for here
      break;
  }
  if (a.active_only) {
    fail_line(fmt::format("NO_PERCH:{} is not listening (active-only stays local-only)", a.target));
    return 1;
  }
  // An address of this node is not looked for on other nodes.
  if (a.target != given.target) {
    fail_line(fmt::format("NO_PERCH:{} is not listening", given.target));
    return 1;
  }
  return remote(a, sender, text, roads);
}

std::expected<CliCommand::Send, CliError> CliCommand::Send::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Send{r.text("target"), r.opt_text("from"), r.flag("idle_only"), r.flag("active_only"),
                     r.flag("ephemeral"), r.flag("prefer_native"), r.flag("force_native"),
                     r.opt_text("json_payload"), r.flag("user_msg")});
}

}  // namespace kyt::cli
