#include "kyt/announce_daemon_starting.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-proto/ipc_handshake.h"
#include "kyt/cli_output.h"
#include "kyt/listing_helpers.h"
#include "kyt/this_node_caption.h"

namespace kyt::cli {

namespace {

// How long the banner waits for the broker's net-status answer.
constexpr std::chrono::seconds kNetStatusBound{10};

// The daemon's network switch; a broker that cannot be asked counts as on.
// The client has no reader thread, so the banner stays the only output.
bool network_enabled() {
  auto name = daemon::broker_socket_name_here();
  if (!name) return true;
  auto stream = proto::connect_ipc(*name);
  if (!stream) return true;
  stream->set_read_deadline(std::chrono::steady_clock::now() + kNetStatusBound);
  auto client = daemon::BrokerClient::over_stream(std::move(*stream));
  if (!client) return true;
  auto status = client->net_status();
  return !status || status->enabled;
}

std::string rule(int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += "\u2500";
  return out;
}

}  // namespace

bool announce_daemon_starting() {
  if (daemon::probe_daemon()) return false;
  print_err("kyt-core daemon is offline - coming online...\n");
  if (auto started = daemon::ensure_daemon(); !started) {
    print_err(fmt::format("DAEMON_START_FAIL: {}\n", started.error().message));
    return true;
  }
  print_err(fmt::format("kyt-core daemon: online - {}\n", this_node_caption()));
  const bool connected = network_enabled();
  std::vector<std::string> names;
  for (const store::SubnetRecord& r : store::SubnetStore::load().subnets) names.push_back(r.name);
  std::string box = "kyt subnets joined\n" + rule(18) + "\n";
  const auto rows = subnet_attachment_rows(names, store::AttachmentStore::load(), connected);
  if (rows.empty()) box += "  (none)\n";
  for (const SubnetAttachmentRow& row : rows) box += fmt::format("  {}: {}\n", row.name, row.word);
  box += rule(40) + "\n";
  print_err(box);
  // No Windows Firewall here: the firewall rule check has nothing to report.
  return false;
}

}  // namespace kyt::cli
