/*
 * Tells a lost connection from a live one by dialling again and comparing connection ids.
 */
#include "kyt-remote/redial.h"

namespace kyt::remote {

daemon::BrokerResult<std::optional<std::uint64_t>> redial_for_retry(daemon::BrokerClient& client,
                                                                    const json::Value& addr, std::uint64_t used) {
  auto again = client.net_dial(addr);
  if (!again) return std::unexpected(std::move(again.error()));
  // Empty still counts as success: with used 7, a dial giving 7 returns nullopt, one giving 8
  // returns 8.
  if (again->conn_id == used) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{again->conn_id};
}

}  // namespace kyt::remote
