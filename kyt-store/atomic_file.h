#pragma once
// Whole-file replacement for the stores (a temporary sibling renamed over the
// target, files mode 0600) and the hexadecimal text of byte strings.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kyt-store/store_error.h"

namespace kyt::store {

// Replaces `target` with `contents` atomically; `durable` flushes the file
// (and its folder) to disk first. The folder must exist. Returns the OS
// error of the failed step; the target then keeps its old contents.
StoreResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                                    bool durable);
// write_file_atomic without the flush.
StoreResult<void> replace_file(const std::filesystem::path& target, std::string_view contents);
// write_file_atomic with the flush.
StoreResult<void> replace_file_durable(const std::filesystem::path& target,
                                       std::string_view contents);

// Two lower-case hexadecimal digits per byte, in byte order; "" for no bytes.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Creates `dir` and every missing parent (mode 0700); the OS error otherwise.
StoreResult<void> create_dir_all(const std::filesystem::path& dir);

}  // namespace kyt::store
