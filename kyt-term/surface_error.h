#pragma once
// The one error type of the terminal module: failures of a pseudo-terminal
// surface, with their display texts.
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace kyt::term {

// The one error type of this module.
class SurfaceError {
 public:
  enum class Kind { OpenPty, SpawnChild, Io, ReaderTaken };

  static SurfaceError open_pty(std::string message) { return {Kind::OpenPty, {}, std::move(message)}; }
  static SurfaceError spawn_child(std::string message) {
    return {Kind::SpawnChild, {}, std::move(message)};
  }
  // An I/O error; `message` defaults to the error code's text.
  static SurfaceError io(std::error_code code, std::string message = {});
  // A failure the pty layer reports as a message only (an I/O error of the
  // kind "other").
  static SurfaceError io_other(std::string message) { return {Kind::Io, {}, std::move(message)}; }
  static SurfaceError reader_taken() { return {Kind::ReaderTaken, {}, {}}; }

  Kind kind() const { return kind_; }
  // The operating-system error of an Io failure (empty for the kind other).
  std::error_code code() const { return code_; }
  // The carried message (layer message or I/O error text).
  const std::string& message() const { return message_; }
  // The display text, e.g. "surface i/o failed: Input/output error".
  std::string text() const;

 private:
  SurfaceError(Kind k, std::error_code c, std::string m)
      : kind_(k), code_(c), message_(std::move(m)) {}
  Kind kind_;
  std::error_code code_;
  std::string message_;
};

template <typename T>
using SurfaceResult = std::expected<T, SurfaceError>;

}  // namespace kyt::term
