#pragma once
// The output of an attach written where no terminal reads it (a pipe, a
// file): the session's text without the codes that drive a screen. Escape
// sequences (CSI, OSC, DCS and the other string controls, and the short
// ESC ones) are dropped; a cursor move to another position starts a new
// line when the current one holds text, so a repainted screen reads row by
// row. Sequences cut between two writes are held until they end.
#include <string>
#include <string_view>

namespace kyt::cli {

class ScreenCodeFilter {
 public:
  // The text of `bytes` to write, the sequence state carried on.
  std::string feed(std::string_view bytes);

 private:
  enum class State { Text, Escape, EscapeIntermediate, Csi, String, StringEscape };
  State state_ = State::Text;
  // Text was written since the last line feed.
  bool line_has_text_ = false;
};

}  // namespace kyt::cli
