#include "kyt-cli/screen_code_filter.h"

namespace kyt::cli {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

}  // namespace

std::string ScreenCodeFilter::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case State::Text:
        if (c == kEsc) {
          state_ = State::Escape;
        } else {
          out.push_back(c);
          if (c == '\n') line_has_text_ = false;
          else if (c != '\r') line_has_text_ = true;
        }
        break;
      case State::Escape:
        if (c == '[') state_ = State::Csi;
        else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') state_ = State::String;
        else if (u >= 0x20 && u <= 0x2F) state_ = State::EscapeIntermediate;
        else if (c == kEsc) state_ = State::Escape;
        else state_ = State::Text;  // a two-byte sequence (ESC 7, ESC =, …) ends here
        break;
      case State::EscapeIntermediate:
        if (u >= 0x30 && u <= 0x7E) state_ = State::Text;
        break;
      case State::Csi:
        if (u >= 0x40 && u <= 0x7E) {
          state_ = State::Text;
          // A cursor placed elsewhere (a repaint's next row) starts a line.
          if ((c == 'H' || c == 'f') && line_has_text_) {
            out.push_back('\n');
            line_has_text_ = false;
          }
        }
        break;
      case State::String:
        if (c == kBel) state_ = State::Text;
        else if (c == kEsc) state_ = State::StringEscape;
        break;
      case State::StringEscape:
        // ESC \ ends the string; any other byte after ESC is the string's.
        state_ = c == '\\' ? State::Text : (c == kEsc ? State::StringEscape : State::String);
        break;
    }
  }
  return out;
}

}  // namespace kyt::cli
