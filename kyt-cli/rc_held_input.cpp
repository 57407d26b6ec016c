#include "kyt-cli/rc_held_input.h"

#include <algorithm>

namespace kyt::cli {

void HeldInput::sent(std::string_view bytes) {
  held_ += bytes;
  resend_at_ = held_.size();
}

std::string_view HeldInput::to_resend(std::size_t max) const {
  return std::string_view(held_).substr(resend_at_, max);
}

void HeldInput::on_progress(std::uint64_t have) {
  known_ = std::max(known_, have);
  // Bytes still to go again on this connection are sent even where the
  // session has them: the next record's place follows from the bytes sent
  // before it, and skipping some would put the rest at the wrong place.
  const std::uint64_t upto = std::min<std::uint64_t>(have, confirmed_ + resend_at_);
  if (upto <= confirmed_) return;
  const auto drop = static_cast<std::size_t>(upto - confirmed_);
  held_.erase(0, drop);
  resend_at_ -= drop;
  confirmed_ = upto;
}

void HeldInput::clear() {
  held_.clear();
  resend_at_ = 0;
}

}  // namespace kyt::cli
