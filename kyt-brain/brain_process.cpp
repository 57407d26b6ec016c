/*
 * Fills a set of service callbacks with the real daemon log, settings, ready file and thread
 * starters, then passes it to the brain loop along with this data home's broker socket name. The
 * start reason arrives as text, is parsed once, and goes down with the generation. The error that
 * ends the run comes back up the same path and becomes one line on standard error.
 */
#include "kyt-brain/brain_process.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "kyt-brain/brain_services.h"
#include "kyt-ipc/brain_ready.h"
#include "kyt-ipc/daemon_log.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-store/daemon_settings.h"

namespace kyt::brain {

brain::BrainServices default_brain_services() {
  brain::BrainServices services;
  services.persist_stderr = [](std::uint64_t generation) { daemon::persist_stderr("brain", generation); };
  services.peer_pump_enabled = [] { return store::load_daemon_config().peer_pump; };
  // One keeper for the brain's life: the file is written when it is not
  // this brain's, not on every pass.
  auto ready = std::make_shared<std::optional<daemon::BrainReadyKeeper>>();
  services.write_ready = [ready](std::uint64_t generation) {
    // While the slot is empty, each call tries to fill it. Once it is filled, the keeper made for
    // that generation stays, whatever generation later calls pass.
    if (!*ready) *ready = daemon::BrainReadyKeeper::for_data_home(generation);
    if (*ready) (void)(*ready)->refresh();
  };
  services.start_side_threads = start_side_threads;
  services.start_consumers = start_consumers;
  services.emit = daemon::write_stderr_line;
  return services;
}

daemon::BrokerError run_brain(std::uint64_t generation, daemon::BrainStartReason reason) {
  auto name = daemon::broker_socket_name_here();
  // Without a socket name there is nothing to connect to, so this returns before any service is
  // built.
  if (!name) return std::move(name.error());
  return brain::run_brain_on(generation, reason, *name, {}, default_brain_services(), brain::BrainTiming{});
}

daemon::BrokerError start_brain(std::uint64_t generation, std::string_view start_reason) {
  return run_brain(generation, daemon::parse_start_reason(start_reason));
}

int run_brain_main(std::uint64_t generation, std::string_view start_reason) {
  const daemon::BrokerError error = start_brain(generation, start_reason);
  daemon::write_stderr_line(fmt::format("BRAIN_EXIT: {}", error.message));
  return 1;
}

}  // namespace kyt::brain
