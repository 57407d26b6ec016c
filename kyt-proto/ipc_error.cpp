/*
 * Turns a socket-layer failure into an IpcError by mapping its code to a kind and carrying its
 * message and errno along.
 */
#include "kyt-proto/ipc_error.h"

namespace kyt::proto {

IpcError IpcError::from_platform(const platform::PlatformError& e) {
  using platform::PlatformErrc;
  // Stays the answer for codes the switch does not name.
  IpcErrc kind = IpcErrc::Io;
  switch (e.code) {
    case PlatformErrc::NotFound: kind = IpcErrc::NotFound; break;
    case PlatformErrc::PermissionDenied: kind = IpcErrc::PermissionDenied; break;
    case PlatformErrc::InvalidInput: kind = IpcErrc::InvalidInput; break;
    case PlatformErrc::TimedOut: kind = IpcErrc::TimedOut; break;
    default: break;
  }
  return {kind, e.message(), e.os_error};
}

}  // namespace kyt::proto
