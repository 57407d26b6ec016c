#pragma once
// The receive loop of `api listen`: the messages queued in the spool before
// the listener came first, oldest first, then each live frame and each
// later write to the spool as it comes.
#include <cstddef>
#include <functional>
#include <string_view>

#include "kyt-delivery/listen_handle.h"
#include "kyt-delivery/spool_wake.h"

namespace kyt::daemon {

// Prints one message; false when the output refused it.
using RelayShow = std::function<bool(std::string_view from, std::string_view body)>;

// Every pending, not deferred row of the spool of `h`, oldest first, each
// marked taken (leg relay-backlog, this process) once `show` printed it; the
// number printed. `others_claim` as Spool::claim_pending sets it.
std::size_t relay_spool_backlog(ListenHandle& h, const RelayShow& show, bool* others_claim = nullptr);

class ListenRelay {
 public:
  ListenRelay(ListenHandle& h, RelayShow show);

  // One round: the spool when it is due (always on the first round, so
  // the backlog is printed before the first wait and before any live
  // frame), then one wait for a live frame or a write to the spool,
  // whichever comes first; a frame is printed and then acknowledged. An
  // idle relay sleeps in that wait. False, taking nothing, once the
  // endpoint was stopped (listener_was_stopped).
  bool round();

 private:
  ListenHandle& h_;
  RelayShow show_;
  SpoolWake wake_;
};

}  // namespace kyt::daemon
