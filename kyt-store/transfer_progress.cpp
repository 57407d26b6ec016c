/*
 * Saves the progress of a transfer as a JSON file named after the transfer id and the direction.
 * write makes the folder first, then replaces the record file, and returns the first failure.
 */
#include "kyt-store/transfer_progress.h"

#include <fmt/format.h>

#include "kyt-json/json_codec.h"
#include "kyt-store/atomic_file.h"

namespace kyt::store {
namespace {

bool ascii_alnum_or_dash(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// One '_' per character: continuation bytes of a UTF-8 sequence add nothing.
std::string file_token(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  // "é/1" gives "__1": the lead byte of é and the slash each give '_', the continuation byte
  // nothing. The result holds no dot or slash, so it stays one name inside the folder.
  for (unsigned char c : id) {
    if (ascii_alnum_or_dash(c))
      out.push_back(static_cast<char>(c));
    else if ((c & 0xC0) != 0x80)
      out.push_back('_');
  }
  return out;
}

std::filesystem::path transfer_record_path(const std::filesystem::path& folder,
                                           std::string_view xfer_id, bool incoming) {
  return folder / fmt::format("{}.{}.json", file_token(xfer_id), incoming ? "recv" : "send");
}

StoreResult<void> TransferProgress::write(const std::filesystem::path& folder, bool incoming,
                                          const TransferProgress& record) {
  if (auto r = create_dir_all(folder); !r) return r;
  return replace_file(transfer_record_path(folder, record.xfer_id, incoming),
                      json::to_string(record));
}

}  // namespace kyt::store
