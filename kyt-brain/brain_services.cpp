#include "kyt-brain/brain_services.h"

#include "kyt-brain/brain_registry.h"
#include "kyt-brain/context_sync.h"
#include "kyt-brain/git_lock_sweep.h"
#include "kyt-brain/live_host_reconcile.h"
#include "kyt-brain/pump_paths.h"
#include "kyt-brain/pump_start.h"
#include "kyt-brain/release_pull_task.h"
#include "kyt-brain/spool_forward.h"
#include "kyt-brain/stream_dispatcher.h"
#include "kyt-brain/transfer_service.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-shell/shell_waker.h"

namespace kyt::brain {

void start_side_threads(daemon::BrainStartReason reason) {
  shell::start_shell_waker();
  start_live_host_reconcile(reason);
  start_git_lock_sweeper();
}

void start_consumers(const brain::ConsumerStart& start) {
  // One registry host per brain, shared by the dispatcher and the pump.
  auto registry = open_registry_host(start.node_id_hex);
  // No transfer stream is served yet: whatever push is still open on disk
  // was left by an earlier run, and its temp file would only hold the disk.
  sweep_unfinished_pushes(store::transfers_dir(), BrainPaths::of_data_home().scratch_net / "xfer-progress");
  // Nor any sync: their bundles and half-written packs only hold the disk.
  {
    const PumpPaths paths = PumpPaths::of_data_home();
    const context::ContextStore context{context::seed_git_dir(paths.context), paths.context};
    sweep_sync_leftovers(paths.scratch_net, paths.scratch_pump, context);
  }
  start_stream_dispatcher(start, *registry);
  if (!start.node_id_hex.empty()) start_spool_forwarder(start.node_id_hex, start.broker_socket_name);
  if (start.start_pump) {
    set_release_pull_task_maker(make_release_pull_task);
    start_peer_pump(start, registry);
  }
}

}  // namespace kyt::brain
