/*
 * Holds the stream insertion that TextError's operator<< calls.
 */
#include "kyt-platform/text_error.h"

#include <ostream>

namespace kyt::platform {

std::ostream& write_error_text(std::ostream& os, const std::string& text) { return os << text; }

}  // namespace kyt::platform
