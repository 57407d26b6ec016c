#pragma once
// The broker operations that act on hosted sessions' translation workers:
// "endpoint-input" (type a message into an idle harness, or say why not)
// and "adapter-apply" (swap an adapter's files while its binaries are down).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyt-broker/broker_ops.h"

namespace kyt::daemon {

// The translation binary's program words from the manifest installed in
// `install`; none when it is absent, invalid or declares no binary.
std::optional<std::vector<std::string>> translation_command_for(const std::filesystem::path& install);

void op_endpoint_input(BrokerState& state, BrokerConn& conn, const proto::EndpointInputReq& req);
void op_adapter_apply(BrokerState& state, BrokerConn& conn, const proto::AdapterApplyReq& req);

}  // namespace kyt::daemon
