#pragma once
// Reading whole small files of the data home.
#include <filesystem>
#include <string>

#include "kyt-store/store_error.h"

namespace kyt::store {

// The whole file as bytes, opened as a record (platform/record_file.h: a
// FIFO, socket or device is refused without waiting, naming what it is);
// no size bound (it also reads archives and programs); the OS error
// (NotFound for a missing file).
StoreResult<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kyt::store
