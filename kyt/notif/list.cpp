// kyt notif list [--subnet <s>]: the notifications of this node's subnets and
// this machine's own notices (subnet "-"), as
// lines (each notice whole: its row, then its further lines indented) or
// JSON.
#include <fmt/format.h>

#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-json/json_value.h"
#include "kyt-store/notif_store.h"
#include "kyt/command_table.h"

namespace kyt::cli {

namespace {

std::string display_state(const store::NotifRow& r) {
  if (r.dismissed) return "dismissed";
  if (!r.seen.empty()) return fmt::format("seen:{}", r.seen.size());
  return "fresh";
}

std::string head_of(std::string_view body) {
  auto nl = body.find('\n');
  std::string_view head = body.substr(0, nl);
  if (nl != std::string_view::npos && !head.empty() && head.back() == '\r') head.remove_suffix(1);
  return std::string(head);
}

// The lines of `body` after its first, each without its line break (and a
// carriage return before it): a notice's further lines, such as the
// grant-add line a consent notice carries.
std::vector<std::string> rest_of(std::string_view body) {
  std::vector<std::string> lines;
  std::size_t nl = body.find('\n');
  while (nl != std::string_view::npos) {
    body.remove_prefix(nl + 1);
    nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

std::expected<NotifAction::List, CliError> NotifAction::List::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  return r.done(List{r.opt_text("subnet")});
}

int cmd_notif_list(const NotifAction::List& a, bool json) {
  auto store = store::NotifStore::open();
  if (!store) return print_failure("NOTIF_STORE_FAIL: " + store.error().message());
  std::vector<std::string> subnets;
  if (a.subnet) {
    subnets.push_back(*a.subnet);
  } else {
    for (const auto& s : store::SubnetStore::load().subnets) subnets.push_back(s.name);
    subnets.emplace_back(store::kOwnNoticesSubnet);
  }
  std::vector<store::NotifRow> rows;
  for (const auto& s : subnets)
    if (auto got = store->list_for_subnet(s)) rows.insert(rows.end(), got->begin(), got->end());
  if (json) {
    std::vector<NotifListRow> list;
    for (const auto& r : rows)
      list.push_back(NotifListRow{r.notif_id, r.subnet, r.kind, display_state(r), r.from_id, head_of(r.body)});
    json::Value root = json::Value::object();
    root.set("notifs", json::to_value(list));
    return write_json_output(root);
  }
  // Rows come from other nodes: no control character reaches the terminal.
  const auto safe = [](std::string_view text) { return proto::terminal_safe_line(text); };
  std::string out;
  // A notice is shown whole: its further lines follow its row, indented.
  for (const auto& r : rows) {
    // This machine's own notices belong to no subnet.
    const std::string subnet = r.subnet == store::kOwnNoticesSubnet ? "-" : safe(r.subnet);
    out += fmt::format("{}\t{}\t{}\t{}\t{}\n", safe(r.notif_id), subnet, display_state(r), safe(r.from_id),
                       safe(head_of(r.body)));
    for (const std::string& line : rest_of(r.body)) out += "  " + safe(line) + "\n";
  }
  print_out(out);
  print_err(fmt::format("NOTIFS:{}\n", rows.size()));
  return 0;
}

}  // namespace kyt::cli
