#pragma once
// The membership side of the node's network host: dials prove subnet
// membership as the dialing side, and every accepted connection is served
// by the pairing dispatch (one ceremony at a time behind the host's pairing
// gate) or proves membership as the accepting side.
#include "kyt-nethost/net_host_quic.h"
#include "kyt-pairing/accepted_conn.h"

namespace kyt::daemon {

// Fills the options' proof and accepted-connection seams over this data
// home. `respond` runs the responder side of a ceremony (the real one when
// empty), admitted through the gate to its per-subnet attempt table, which
// lives as long as the host.
void attach_membership(NetHostOptions& options, pairing::PairRespondFn respond = {});

}  // namespace kyt::daemon
