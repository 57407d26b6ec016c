#pragma once
// The broker operations that act on hosted sessions' translation workers:
// "endpoint-input" (type a message into an idle harness, or say why not)
// and "adapter-apply" (swap an adapter's files while its binaries are down).
#include "kyt-daemon/broker_ops.h"

namespace kyt::daemon {

void op_endpoint_input(BrokerState& state, BrokerConn& conn, const proto::Envelope& request);
void op_adapter_apply(BrokerState& state, BrokerConn& conn, const proto::Envelope& request);

}  // namespace kyt::daemon
