#pragma once
// Piped input `kyt rc` sent that the hosting side has not yet said the
// session has: kept to send again after a lost connection, from the byte the
// session was known to have when the connection was made. The hosting side
// places each input record of a connection right after the ones before it
// on that connection, so held bytes go out again whole and in order, also
// those the session turns out to have already (it skips them); only bytes
// that went on the current connection are ever let go.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyt::cli {

class HeldInput {
 public:
  // The input's byte the held bytes start at: where a new connection
  // resumes the input.
  std::uint64_t confirmed() const { return confirmed_; }
  // The most the hosting side said the session has.
  std::uint64_t known() const { return known_; }
  std::size_t size() const { return held_.size(); }
  // Held bytes are waiting to go again on this connection.
  bool resending() const { return resend_at_ < held_.size(); }

  // `bytes` went on this connection, after every held byte did.
  void sent(std::string_view bytes);
  // The next held bytes (at most `max`) to go again on this connection;
  // empty when none wait.
  std::string_view to_resend(std::size_t max) const;
  // `n` bytes of to_resend() went.
  void resent(std::size_t n) { resend_at_ += n; }
  // The hosting side says the session has the input up to byte `have`.
  void on_progress(std::uint64_t have);
  // A new connection: every held byte goes again.
  void restart() { resend_at_ = 0; }
  // Holds nothing more (the input cannot be resumed).
  void clear();

 private:
  std::uint64_t confirmed_ = 0;
  std::uint64_t known_ = 0;
  std::string held_;
  std::size_t resend_at_ = 0;  // held bytes sent on this connection
};

}  // namespace kyt::cli
