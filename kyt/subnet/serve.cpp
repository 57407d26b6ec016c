// kyt subnet detach|attach <name> [--save]: stop or resume serving a held
// subnet without leaving it. The attachment store is re-read by the running
// daemon within one pump cadence; --save also makes the choice the daemon's
// startup default (detached_subnets of daemon.json).
#include <fmt/format.h>

#include <algorithm>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/unreadable_line.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-store/daemon_settings.h"
#include "kyt/subnet/handlers.h"

namespace kyt::cli {

namespace {

int serve(const std::string& name, bool detached, bool save) {
  if (said_unreadable(detached ? "DETACH_FAIL" : "ATTACH_FAIL", store::unreadable_subnet_store())) return 1;
  if (store::SubnetStore::load().find(name) == nullptr) {
    print_err(fmt::format("NO_SUCH_SUBNET:{}\n", name));
    return 2;
  }
  const std::string_view label = detached ? "DETACHED" : "ATTACHED";
  const std::string_view word = detached ? "detached" : "attached";
  bool changed = false;
  // Saved even when nothing changed, as the startup default may differ.
  auto saved = store::AttachmentStore::update([&](store::AttachmentStore& a) {
    changed = a.set_detached(name, detached);
    return true;
  });
  if (!saved) {
    print_err(fmt::format("ATTACHMENT_SAVE_FAIL:{}: {}\n", name, saved.error().message()));
    return 1;
  }
  if (changed)
    print_err(fmt::format("{}:{} (takes effect within one pump cadence)\n", label, name));
  else
    print_err(fmt::format("NO_EDGE:{} (already {})\n", name, word));
  if (!save) return 0;
  auto config = store::update_daemon_config(store::daemon_json_path(), [&](store::DaemonConfig& c) {
    std::erase(c.detached_subnets, name);
    if (detached) c.detached_subnets.push_back(name);
    return true;
  });
  if (!config) {
    print_err(fmt::format("CONFIG_SAVE_FAIL:{}: {}\n", name, config.error().message()));
    return 1;
  }
  print_err(fmt::format("SAVED:{} startup default = {}\n", name, word));
  return 0;
}

}  // namespace

int cmd_subnet_serve(const std::string& name, bool detached, bool save) { return serve(name, detached, save); }

}  // namespace kyt::cli
