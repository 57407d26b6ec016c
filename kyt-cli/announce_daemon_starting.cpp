// The daemon-offline banner: "kyt-core daemon is offline - coming online...",
// the start, then a box of the subnets this node holds and how it serves
// them.
#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/daemon_banner.h"
#include "kyt-cli/listing_helpers.h"
#include "kyt-identity/node_caption.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-remote/cli_watchers.h"
#include "kyt-remote/remote_op.h"

namespace kyt::cli {

namespace {

std::string rule(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u2500";
  return out;
}

}  // namespace

BannerDeps default_banner_deps() {
  BannerDeps d;
  d.probe = [] { return daemon::probe_daemon(); };
  d.start = []() -> std::optional<std::string> {
    auto started = daemon::ensure_daemon();
    if (started) return std::nullopt;
    return started.error().message;
  };
  d.caption = [] { return store::this_node_caption(); };
  d.network_enabled = []() -> std::optional<bool> {
    // No reader thread: the banner is the only thing this prints.
    auto client = remote::default_road_deps().connect();
    if (!client) return std::nullopt;
    auto status = client->net_status();
    if (!status) return std::nullopt;
    return status->enabled;
  };
  d.subnets = [] {
    std::vector<std::string> names;
    for (const auto& s : store::SubnetStore::load().subnets) names.push_back(s.name);
    return names;
  };
  d.attachment = [] { return store::AttachmentStore::load(); };
  d.firewall_warning = [] { return remote::firewall_rule_hint(); };
  d.emit = [](std::string_view text) { print_err(text); };
  return d;
}

bool announce_daemon_starting(const BannerDeps& deps) {
  if (deps.probe()) return false;
  deps.emit("kyt-core daemon is offline - coming online...\n");
  if (auto error = deps.start()) {
    deps.emit(fmt::format("DAEMON_START_FAIL: {}\n", *error));
    return true;
  }
  deps.emit(fmt::format("kyt-core daemon: online - {}\n", deps.caption()));
  // An unanswered status question counts as a working network.
  const bool connected = deps.network_enabled().value_or(true);
  const auto rows = subnet_attachment_rows(deps.subnets(), deps.attachment(), connected);
  std::string box = "kyt subnets joined\n" + rule(18) + "\n";
  if (rows.empty()) box += "  (none)\n";
  // Names come from subnet.json, which only this node writes; they are
  // checked names, without control characters.
  for (const auto& row : rows) box += fmt::format("  {}: {}\n", row.name, row.word);
  box += rule(40) + "\n";
  deps.emit(box);
  if (auto warning = deps.firewall_warning()) deps.emit(*warning);
  return false;
}

}  // namespace kyt::cli
