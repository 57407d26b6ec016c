#pragma once
// A strictly increasing unsigned 64-bit counter kept as decimal text in a
// file: the node's epoch (identity/epoch) and the operation counters
// (cli-ops.json, pump-ops.json, psyche-ops).
#include <cstdint>
#include <filesystem>

#include "kyt-store/store_error.h"

namespace kyt::store {

class EpochCounter {
 public:
  // load of the node-wide counter file identity/epoch.
  static EpochCounter open();
  // Reads the counter file; missing, unreadable or malformed text (anything
  // but optional blanks around an optional '+' and digits that fit 64 bits)
  // reads as 0. Never fails.
  static EpochCounter load(const std::filesystem::path& path);

  // The next value, stored in the file before it is returned. The step runs
  // under an exclusive lock on "<file>.lock" and re-reads the file there, so
  // concurrent holders in any process never get the same value: the result
  // is one more than the larger of the held and the stored value. Fails with
  // the OS error of creating the folder, locking or writing (the held value
  // then stays), or when the counter is at the largest 64-bit value.
  StoreResult<std::uint64_t> next();

  std::uint64_t value() const { return value_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  EpochCounter(std::filesystem::path path, std::uint64_t value)
      : path_(std::move(path)), value_(value) {}
  std::filesystem::path path_;
  std::uint64_t value_ = 0;
};

// The value a counter file holds by the lenient rule of EpochCounter::load.
std::uint64_t read_counter_file(const std::filesystem::path& path);

}  // namespace kyt::store
