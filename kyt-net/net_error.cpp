/*
 * Builds an endpoint failure's message; any kind but Bind reads as connect.
 */
#include "kyt-net/net_error.h"

#include <ostream>

namespace kyt::net {

std::string EndpointError::display() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
}

}  // namespace kyt::net
