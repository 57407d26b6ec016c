// kyt subnet notify [<body>]: issue a subnet-wide user notification from the
// calling endpoint.
#include <fmt/format.h>

#include <algorithm>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/message_io.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/time_texts.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

// The id is validated before it becomes part of a directory path. An invalid id, an unreadable
// record and a record without a home all give nullopt, so the caller cannot tell them apart.
std::optional<std::string> home_subnet_of_perch(std::string_view id) {
  if (!proto::validate_endpoint_id(id)) return std::nullopt;
  auto info = store::read_info_json(store::perch_dir(id));
  if (info && info->home_subnet) return info->home_subnet;
  return std::nullopt;
}

// The issuer's home subnet: its own perch record, else (for a shell
// instance) the home subnet of the shell's owner.
std::optional<std::string> issuer_home_subnet(std::string_view issuer) {
  if (auto home = home_subnet_of_perch(issuer)) return home;
  // Needed again, because the nullopt above may have meant an invalid id, and the next line builds
  // a path from it.
  if (!proto::validate_endpoint_id(issuer)) return std::nullopt;
  // Follows one step only: if the owner is itself a shell without a home in its record, that
  // shell's owner is not looked up.
  if (auto shell = store::ShellInfo::read(store::perch_dir(issuer))) return home_subnet_of_perch(shell->owner);
  return std::nullopt;
}

std::expected<std::string, std::string> resolve_notify_subnet(const store::SubnetStore& subnets,
                                                              const OptText& target,
                                                              const std::optional<std::string>& home) {
  // An explicit target is final. If this node does not hold it, the call fails and does not fall
  // back to the home subnet, so a mistyped name cannot send the notification elsewhere.
  if (target) {
    if (subnets.find(*target) != nullptr) return *target;
    return std::unexpected(fmt::format("NO_SUBNET:{} — this node is not a member", *target));
  }
  if (!home) return std::unexpected(std::string("NO_HOME_SUBNET: the issuer has no home subnet — pass --target <subnet>"));
  if (subnets.find(*home) != nullptr) return *home;
  return std::unexpected(fmt::format(
      "HOME_NOT_MEMBER:{} — the issuer's home subnet is not held on this node; pass --target <subnet>", *home));
}

// The body: BODY, else all of standard input, trimmed; or the failure line
// when it is not UTF-8 text, empty, or longer than a notification holds.
std::expected<std::string, std::string> notify_body(const OptText& given) {
  std::string text;
  if (given) {
    text = *given;
  } else {
    auto read = read_stdin_bytes();
    // On a read error, the text carried in the error's first member is used as the body and passes
    // through the same checks.
    text = read ? std::move(*read) : std::move(read.error().first);
  }
  // Checked before trimming, so the trimming works on valid text only.
  if (!proto::utf8_valid(text)) return std::unexpected(std::string("BODY_NOT_UTF8: the body is not UTF-8 text"));
  text = daemon::trim_message(text);
  if (text.empty()) return std::unexpected(std::string("EMPTY_BODY: nothing to notify"));
  // Counts bytes after trimming, not characters: a two-byte letter such as é counts twice. A body
  // of exactly the limit passes.
  if (text.size() > daemon::kMaxNotifBody)
    return std::unexpected(fmt::format("BODY_TOO_LARGE: {} bytes; a notification body holds at most {}", text.size(),
                                       daemon::kMaxNotifBody));
  return text;
}

}  // namespace

std::expected<SubnetAction::Notify, CliError> SubnetAction::Notify::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(Notify{r.opt_text("body"), r.opt_text("target"), r.opt_text("from")});
}

int cmd_subnet_notify(const SubnetAction::Notify& a) {
  // Detection runs only when --from is absent. An empty --from is not replaced by the detected id
  // but refused by the next line, as is a failed detection.
  std::string issuer = a.from ? *a.from : resolve_self_id().value_or("");
  if (issuer.empty()) return print_failure("NO_SELF: notify needs an issuer (--from <id> or $ULK_SESSION_ID)");
  // The issuer is stamped into the notification that every member node
  // stores and shows.
  if (auto valid = proto::validate_endpoint_id(issuer); !valid)
    return print_failure(fmt::format("INVALID_ID:{}: {}", proto::terminal_safe_line(issuer), valid.error().message()));
  // The home lookup runs even when --target is given; its result is then ignored, so a missing
  // home is no obstacle.
  auto subnet = resolve_notify_subnet(store::SubnetStore::load(), a.target, issuer_home_subnet(issuer));
  if (!subnet) return print_failure(subnet.error());
  // A subnet whose members removed this machine takes no notice from it:
  // none of them would store it.
  if (const std::vector<std::string> removed = removed_subnets(); std::ranges::find(removed, *subnet) != removed.end()) {
    print_removed({*subnet});
    return 1;
  }
  // Read after the issuer and subnet checks, so that a refused call does not first wait for
  // standard input to end.
  auto body = notify_body(a.body);
  if (!body) return print_failure(body.error());
  auto key = store::load_node_key();
  if (!key) return print_failure("NODE_ID_FAIL: " + key.error().message());
  // The node is identified by its public key in hex, which also forms the part after the @ in the
  // sender passed below.
  std::string node = proto::key_to_hex(key->verifying_key().bytes());
  auto store = store::NotifStore::open();
  if (!store) return print_failure("NOTIF_STORE_FAIL: " + store.error().message());
  auto epoch = store::EpochCounter::open();
  auto view = daemon::load_subnet_view();
  auto posted = daemon::post_notification(*store, node, epoch, *subnet, "agent", fmt::format("{}@{}", issuer, node),
                                          *body, view, store::ulkery_dir(), store::unix_millis_now());
  if (!posted) return print_failure("NOTIFY_FAIL: " + posted.error().message());
  const auto& [row, outcome] = *posted;
  // The three outcomes are a local endpoint, an endpoint on another node, and no live endpoint
  // yet. All end in exit code 0, because the notification has been posted in each case; scripts
  // must read the output line to distinguish them.
  if (const auto* d = std::get_if<daemon::SurfaceOutcome::Delivered>(&outcome.value))
    print_out(fmt::format("NOTIFIED:{} -> {}\n", row.notif_id, d->endpoint_id));
  else if (const auto* r = std::get_if<daemon::SurfaceOutcome::Remote>(&outcome.value))
    print_out(fmt::format("NOTIF_ROUTED:{} -> {}@{} (surfaces there via replication)\n", row.notif_id,
                          r->endpoint_id, r->node_id));
  else
    print_out(fmt::format("NOTIF_PENDING:{} (no live endpoint in {}; surfaces at the next boundary)\n",
                          row.notif_id, *subnet));
  return 0;
}

}  // namespace kyt::cli
