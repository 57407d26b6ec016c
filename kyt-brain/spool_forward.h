#pragma once
// Sending on what this machine's spool still holds for an id that runs on
// another machine now. A message a send stored here ("QUEUED" here, or
// "(spooled)" on the sending machine) just before the id moved (stopped or
// shut down here, then run elsewhere) would stay
// here until this machine ran the id again; the daemon sends each such row
// to the one machine the registry lists the id live on, under an operation
// id recorded with the row (so every try repeats it and the receiver keeps
// one copy), and marks the row delivered only on that machine's answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-remote/remote_op.h"
#include "kyt-wire/message_records.h"

namespace kyt::brain {

inline constexpr std::chrono::seconds kSpoolForwardPeriod{1};

// What the forward looks at for one endpoint id of this machine.
struct ForwardFacts {
  bool perch = false;                 // its perch (record and spool) is here
  std::int64_t pending = 0;           // its undelivered rows that are not deferred
  bool listener_here = false;         // a listener of it is registered here
  std::vector<std::string> moved_to;  // store::moved_away_to: where it runs now
};

// The machine to send the id's queued rows to: the one machine it moved
// to, while its perch here holds undelivered rows and no listener of it is
// registered here. Nothing while the id runs here, when no machine or
// several hold it (the address is ambiguous), or when its perch is gone.
std::optional<std::string> forward_target(const ForwardFacts& facts);

// The facts of `id` as this machine's files stand; with `pending`, that
// many rows count as its undelivered ones (those a pass holds claimed).
ForwardFacts forward_facts(std::string_view id, std::optional<std::int64_t> pending = std::nullopt);

// Sends one message to `node`; the outcome as the remote road gives it.
using ForwardSend = std::function<remote::RemoteOpOutcome(const std::string& node, const wire::WanMessage& message)>;

// One pass over one id.
struct ForwardBatch {
  std::string node;     // where the rows went; empty when nothing was tried
  std::size_t sent = 0;  // rows the node answered for (delivered, spooled or duplicate)
  std::size_t left = 0;  // rows left queued here after a failed send
  std::string why;      // the failed send's outcome, when rows are left
};

// Forwards the queued rows of `id`, oldest first, while forward_target
// names one machine. Deferred rows stay; a row another node sent here goes
// naming that node as its origin, so the receiver's access rules check it
// as well as this machine (the answer Refused leaves it here). Each row is claimed and its
// operation id recorded in the id's turn, sent outside it, and marked
// delivered in the turn once the node answered for it. The first send that
// fails ends the pass, its row and the later ones given back to pending
// (order is kept). `own_node` names this machine in the ids it mints.
ForwardBatch forward_queued(std::string_view id, std::string_view own_node, const ForwardSend& send);

// "SPOOL_FORWARDED:<id> -> <node>: <n> queued message(s) sent on" with ", <m>
// left queued: <why>" when some were left; nullopt for a pass that sent
// nothing and left nothing.
std::optional<std::string> forward_batch_line(std::string_view id, const ForwardBatch& batch);

// Starts the thread that passes over every perch of this data home every
// kSpoolForwardPeriod, sending through the broker on `broker_socket_name`,
// its lines to the daemon log.
void start_spool_forwarder(std::string own_node, std::string broker_socket_name);

}  // namespace kyt::brain
