#pragma once
// Signals as readable bytes, for a poll loop: window resizes (SIGWINCH) and
// the polite ends (SIGINT, SIGTERM, SIGHUP) of a full-screen program.
//
// While a SignalPipe is held, each of its signals is caught by a handler
// that writes the signal number as one byte to a non-blocking pipe and does
// nothing else; `fd()` becomes readable and `drain()` says which arrived.
// The previous handlers come back when the pipe is destroyed.
//
//   auto signals = SignalPipe::open({SIGWINCH, SIGINT, SIGTERM, SIGHUP});
//   poll {signals->fd(), POLLIN} beside the other descriptors ...
//   for (int sig : signals->drain()) ...
#include <initializer_list>
#include <vector>

#include <signal.h>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

class SignalPipe {
 public:
  // Catches `signals` (numbers below 64). Fails when the pipe cannot be made,
  // a handler cannot be installed (earlier ones are put back), or one of the
  // signals is already caught by another SignalPipe (InvalidInput).
  static PlatformResult<SignalPipe> open(std::initializer_list<int> signals);

  SignalPipe(SignalPipe&& other) noexcept;
  SignalPipe& operator=(SignalPipe&& other) noexcept;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  // Puts the previous handlers back.
  ~SignalPipe();

  // Readable while a caught signal is waiting to be drained.
  int fd() const { return read_.get(); }
  // The signals caught since the last drain, in arrival order (one entry per
  // delivery the kernel made; repeats of a pending signal may merge).
  // Never blocks.
  std::vector<int> drain();

 private:
  SignalPipe() = default;
  void release_all();
  UniqueFd read_;
  UniqueFd write_;
  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
};

}  // namespace kyt::platform
