/*
 * Streams a BrokerServerError as its bare message text, nothing added.
 */
#include "kyt-broker/broker_server_error.h"

#include <ostream>

namespace kyt::daemon {

std::ostream& operator<<(std::ostream& os, const BrokerServerError& e) { return os << e.text; }

}  // namespace kyt::daemon
