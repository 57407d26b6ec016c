#pragma once
// The checks a daemon makes before it starts, shared by the daemon and by the
// launcher that starts one.
#include "kyt-proto/ipc_error.h"

namespace kyt::daemon {

// What `daemon run` checks before anything else, so that a launcher can
// report the cause a detached daemon would only write where nobody reads
// it: the data home resolves, the runtime folder is usable (created when
// missing), the data home is or can be made a private folder in which the
// record of the runtime folder can be written, and its lock file is a plain
// file or missing. The error the daemon would exit with.
proto::IpcResult<void> check_daemon_can_start();

}  // namespace kyt::daemon
