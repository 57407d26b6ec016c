#pragma once
// The plain failure of this module (writing a manifest or record, copying an
// adapter tree, reading a pointer, queueing a shell message): its message is
// the text callers print. The richer failures keep their own kinds
// (AdapterError, LaunchError, ...).
#include <string>
#include <utility>

#include "kyt-platform/text_error.h"

namespace kyt::runtime {

using RuntimeError = platform::TextError<struct RuntimeErrorTag>;

}  // namespace kyt::runtime
