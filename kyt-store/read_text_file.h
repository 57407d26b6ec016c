#pragma once
// Reading whole small files of the data home.
#include <filesystem>
#include <string>

#include "kyt-store/store_error.h"

namespace kyt::store {

// The whole file as bytes; the OS error (NotFound for a missing file).
StoreResult<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kyt::store
