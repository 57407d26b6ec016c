#include "kyt-json/ndjson.h"

#include <cstring>

namespace kyt::json {

std::vector<std::string_view> LineSplitter::feed(std::string_view chunk) {
  // Drop what the previous call handed out.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
  std::vector<std::string_view> lines;
  while (true) {
    const char* from = buffer_.data() + start_ + scanned_;
    const std::size_t left = buffer_.size() - start_ - scanned_;
    const void* nl = left ? std::memchr(from, '\n', left) : nullptr;
    if (!nl) {
      scanned_ = buffer_.size() - start_;
      if (scanned_ > max_line_) {
        // The unfinished line broke the cap: forget it up to its line feed.
        discarding_ = true;
        start_ = buffer_.size();
        scanned_ = 0;
      }
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
    const std::size_t len = end - start_;
    if (!discarding_ && len <= max_line_) lines.emplace_back(buffer_.data() + start_, len);
    discarding_ = false;
    start_ = end + 1;
    scanned_ = 0;
  }
  if (lines.empty() && start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return lines;
}

}  // namespace kyt::json
