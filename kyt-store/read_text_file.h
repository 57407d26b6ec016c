#pragma once
// Reading whole small files of the data home.
#include <cstddef>
#include <filesystem>
#include <string>

#include "kyt-store/store_error.h"

namespace kyt::store {

// How much a file may hold, by what it holds. A file past its bound is
// refused before it is read (a sparse file of gigabytes never makes a
// command wait or fill its memory).
// A key, token, pid, counter or marker.
inline constexpr std::size_t kSmallRecordBytes = std::size_t{64} << 10;
// A JSON store, list or info record (the default).
inline constexpr std::size_t kRecordBytes = std::size_t{16} << 20;
// Archives, programs and a person's own files, which kyt copies as they are.
inline constexpr std::size_t kNoSizeBound = std::string::npos;

// The whole file as bytes, opened as a record (platform/record_file.h: a
// FIFO, socket or device is refused without waiting, naming what it is);
// more than `limit` bytes is an Io error naming the file and the bound
// (is_past_size_bound); else the OS error (NotFound for a missing file).
StoreResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit = kRecordBytes);

// Whether `error` of read_text_file says the file held more than its bound.
bool is_past_size_bound(const StoreError& error);

}  // namespace kyt::store
