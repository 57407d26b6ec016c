// kyt notif list / notif dismiss, and kyt subnet notify: the node's
// notifications of its subnets.
#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"
#include "kyt-delivery/agent_delivery.h"
#include "kyt-delivery/notif_posting.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_value.h"
#include "kyt-proto/endpoint_id.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/epoch_counter.h"
#include "kyt-store/notif_store.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/shell_info_store.h"
#include "kyt-store/time_texts.h"
#include "kyt/caller_identity.h"
#include "kyt/cli_json_rows.h"
#include "kyt/cli_output.h"
#include "kyt/message_io.h"
#include "kyt/messaging_handlers.h"

namespace kyt::cli {

namespace {

// Lists, dismisses and posts notifications through the node's NotifStore. Listing gathers rows
// subnet by subnet and prints them as JSON or tab-separated lines, with this function naming each
// row's state; dismissed wins over seen, so a dismissed row with two viewers still reads
// dismissed. Posting first settles the issuer, then the subnet, then the body, and only then opens
// the key and store. Failures go through fail, which gives exit code 1.
std::string display_state(const store::NotifRow& r) {
  if (r.dismissed) return "dismissed";
  if (!r.seen.empty()) return fmt::format("seen:{}", r.seen.size());
  return "fresh";
}

// Returns the first line without its line ending: "a\r\nb" gives "a". With no newline, substr
// takes the whole body and a trailing carriage return is kept, since it is then not part of a line
// break.
std::string head_of(std::string_view body) {
  auto nl = body.find('\n');
  std::string_view head = body.substr(0, nl);
  if (nl != std::string_view::npos && !head.empty() && head.back() == '\r') head.remove_suffix(1);
  return std::string(head);
}

std::optional<std::string> home_subnet_of_perch(std::string_view id) {
  // The id is checked before it is used to build a perch path.
  if (!proto::validate_endpoint_id(id)) return std::nullopt;
  auto info = store::read_info_json(store::perch_dir(id));
  if (info && info->home_subnet) return info->home_subnet;
  return std::nullopt;
}

// The issuer's home subnet: its own perch record, else (for a shell
// instance) the home subnet of the shell's owner.
std::optional<std::string> issuer_home_subnet(std::string_view issuer) {
  if (auto home = home_subnet_of_perch(issuer)) return home;
  if (!proto::validate_endpoint_id(issuer)) return std::nullopt;
  // Only one step is taken: the owner's own perch record is read, and an owner that is itself a
  // shell is not followed further.
  if (auto shell = store::ShellInfo::read(store::perch_dir(issuer))) return home_subnet_of_perch(shell->owner);
  return std::nullopt;
}

std::expected<std::string, std::string> resolve_notify_subnet(const store::SubnetStore& subnets,
                                                              const OptText& target,
                                                              const std::optional<std::string>& home) {
  // An explicit target settles the matter: if this node does not hold it, the result is an error,
  // not a fall back to the home subnet. The home is held to the same membership test.
  if (target) {
    if (subnets.find(*target) != nullptr) return *target;
    return std::unexpected(fmt::format("NO_SUBNET:{} — this node is not a member", *target));
  }
  if (!home) return std::unexpected(std::string("NO_HOME_SUBNET: the issuer has no home subnet — pass --target <subnet>"));
  if (subnets.find(*home) != nullptr) return *home;
  return std::unexpected(fmt::format(
      "HOME_NOT_MEMBER:{} — the issuer's home subnet is not held on this node; pass --target <subnet>", *home));
}

int fail(const std::string& line) {
  print_err(line + "\n");
  return 1;
}

}  // namespace

int cmd_notif_list(const NotifAction::List& a, bool json) {
  auto store = store::NotifStore::open();
  if (!store) return fail("NOTIF_STORE_FAIL: " + store.error().message());
  std::vector<std::string> subnets;
  // A named subnet is used without a membership check; otherwise every subnet in the local store
  // is listed, in stored order.
  if (a.subnet) subnets.push_back(*a.subnet);
  else
    for (const auto& s : store::SubnetStore::load().subnets) subnets.push_back(s.name);
  std::vector<store::NotifRow> rows;
  for (const auto& s : subnets)
    if (auto got = store->list_for_subnet(s)) rows.insert(rows.end(), got->begin(), got->end());
  if (json) {
    std::vector<NotifListRow> list;
    // JSON rows carry the stored text as it is, because the terminal filter below applies only to
    // the plain form.
    for (const auto& r : rows)
      list.push_back(NotifListRow{r.notif_id, r.subnet, r.kind, display_state(r), r.from_id, head_of(r.body)});
    json::Value root = json::Value::object();
    root.set("notifs", json::to_value(list));
    return write_json_output(root);
  }
  // Rows come from other nodes: no control character reaches the terminal.
  const auto safe = [](std::string_view text) { return proto::terminal_safe_line(text); };
  std::string out;
  for (const auto& r : rows)
    out += fmt::format("{}\t{}\t{}\t{}\t{}\n", safe(r.notif_id), safe(r.subnet), display_state(r), safe(r.from_id),
                       safe(head_of(r.body)));
  print_out(out);
  // The count goes to stderr, so a script reading stdout sees rows alone.
  print_err(fmt::format("NOTIFS:{}\n", rows.size()));
  return 0;
}

int cmd_notif_dismiss(const NotifAction::Dismiss& a) {
  auto store = store::NotifStore::open();
  if (!store) return fail("NOTIF_STORE_FAIL: " + store.error().message());
  auto changed = store->dismiss(a.notif_id);
  if (!changed) return fail(fmt::format("DISMISS_FAIL:{}: {}", a.notif_id, changed.error().message()));
  // Two layers are tested: a missing value is a store error, while a false value means no row
  // changed, whether the id was unknown or already dismissed.
  if (!*changed) return fail(fmt::format("UNKNOWN_OR_DISMISSED:{}", a.notif_id));
  print_out(fmt::format("DISMISSED:{}\n", a.notif_id));
  return 0;
}

int cmd_subnet_notify(const SubnetAction::Notify& a) {
  // --from takes precedence over the session's own id; if neither gives one, the empty string
  // leads to the NO_SELF error.
  std::string issuer = a.from ? *a.from : resolve_self_id().value_or("");
  if (issuer.empty()) return fail("NO_SELF: notify needs an issuer (--from <id> or $ULK_SESSION_ID)");
  auto subnet = resolve_notify_subnet(store::SubnetStore::load(), a.target, issuer_home_subnet(issuer));
  if (!subnet) return fail(subnet.error());
  // Stdin is read only when no body was passed, and only after issuer and subnet are settled, so a
  // bad subnet fails without waiting for input. The empty check follows trimming.
  std::string body = daemon::trim_message(a.body ? *a.body : read_stdin_text());
  if (body.empty()) return fail("EMPTY_BODY: nothing to notify");
  auto key = store::load_node_key();
  if (!key) return fail("NODE_ID_FAIL: " + key.error().message());
  std::string node = proto::key_to_hex(key->verifying_key().bytes());
  auto store = store::NotifStore::open();
  if (!store) return fail("NOTIF_STORE_FAIL: " + store.error().message());
  // The local variable store does not hide the namespace here: a name before :: is looked up
  // without regard to variables.
  auto epoch = store::EpochCounter::open();
  auto view = daemon::load_subnet_view();
  auto posted = daemon::post_notification(*store, node, epoch, *subnet, "agent", fmt::format("{}@{}", issuer, node),
                                          body, view, store::ulkery_dir(), store::unix_millis_now());
  if (!posted) return fail("NOTIFY_FAIL: " + posted.error());
  // row and outcome refer into posted, which must outlive the messages below. Delivered, routed
  // and pending all return 0, as the notification has been posted in each case.
  const auto& [row, outcome] = *posted;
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
