/*
 * Builds the I/O form of the error and turns an error of any kind into one display line.
 */
#include "kyt-term/surface_error.h"

#include <fmt/format.h>

namespace kyt::term {

SurfaceError SurfaceError::io(std::error_code code, std::string message) {
  if (message.empty()) message = code.message();
  return {Kind::Io, code, std::move(message)};
}

std::string SurfaceError::text() const {
  switch (kind_) {
    case Kind::OpenPty:
      return fmt::format("failed to open a pty: {}", message_);
    case Kind::SpawnChild:
      return fmt::format("failed to spawn a child under the pty: {}", message_);
    case Kind::Io:
      return fmt::format("surface i/o failed: {}", message_);
    // This kind is created without a message, so its text is fixed.
    case Kind::ReaderTaken:
      return "the surface reader was already taken";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return message_;
}

}  // namespace kyt::term
