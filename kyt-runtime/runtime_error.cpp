/*
 * Streams a RuntimeError as its bare text, adding no newline.
 */
#include "kyt-runtime/runtime_error.h"

#include <ostream>

namespace kyt::runtime {

std::ostream& operator<<(std::ostream& os, const RuntimeError& e) { return os << e.text; }

}  // namespace kyt::runtime
