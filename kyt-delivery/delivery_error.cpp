/*
 * Prints a DeliveryError as its bare text, with nothing added.
 */
#include "kyt-delivery/delivery_error.h"

#include <ostream>

namespace kyt::daemon {

std::ostream& operator<<(std::ostream& os, const DeliveryError& e) { return os << e.text; }

}  // namespace kyt::daemon
