#pragma once
// Progress records of file transfers in <home>/transfers, one compact JSON
// file per transfer and direction, for outside observers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct TransferProgress {
  std::string xfer_id;
  std::string path;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string state;  // "active", "done" or "error"

  // Creates `folder` when missing and replaces the record's file there.
  static StoreResult<void> write(const std::filesystem::path& folder, bool incoming,
                                 const TransferProgress& record);
  bool operator==(const TransferProgress&) const = default;
};

inline auto json_schema(json::For<TransferProgress>) {
  return json::record("TransferProgress", json::req("xfer_id", &TransferProgress::xfer_id),
                      json::req("path", &TransferProgress::path),
                      json::req("bytes_done", &TransferProgress::bytes_done),
                      json::req("bytes_total", &TransferProgress::bytes_total),
                      json::req("state", &TransferProgress::state));
}

// The id as a file name: every character other than an ASCII letter, digit
// or '-' (each UTF-8 character counted once) becomes '_'. Different ids may
// share a token.
std::string file_token(std::string_view id);

// <folder>/<file token of the id>.<recv|send>.json; `incoming` gives
// "recv", else "send".
std::filesystem::path transfer_record_path(const std::filesystem::path& folder,
                                           std::string_view xfer_id, bool incoming);

}  // namespace kyt::store
