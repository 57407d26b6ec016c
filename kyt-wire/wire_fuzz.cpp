// libFuzzer target: arbitrary bytes, cut into arbitrary chunks, fed to the
// line reader of every wire record type and to the first-line router. Every
// record a reader returns must come back unchanged from its own line.
// Run with scripts/fuzz.sh wire_fuzz <seconds>.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kyt-json/ndjson.h"
#include "kyt-wire/bulk_records.h"
#include "kyt-wire/feed_records.h"
#include "kyt-wire/link_records.h"
#include "kyt-wire/message_records.h"
#include "kyt-wire/stream_route.h"
#include "kyt-wire/update_record.h"

namespace {

using namespace kyt;

// Feeds `data` in chunks whose sizes come from `sizes` (cycled) and checks
// each record's round trip.
template <class T>
void feed_in_chunks(std::string_view data, std::string_view sizes) {
  json::NdjsonReader<T> reader(4096);
  std::size_t at = 0;
  std::size_t i = 0;
  while (at < data.size()) {
    const std::size_t n = sizes.empty() ? data.size() : 1 + static_cast<unsigned char>(sizes[i++ % sizes.size()]) % 64;
    for (const T& record : reader.feed(data.substr(at, n))) {
      std::string line = json::ndjson_encode(record);
      if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
      line.pop_back();
      auto again = json::from_str<T>(line);
      if (!again || !(*again == record)) std::abort();
    }
    at += n;
  }
  if (reader.pending() > 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(bytes), size);
  // The first byte says how many of the next bytes give chunk sizes.
  const std::size_t n_sizes = all.empty() ? 0 : static_cast<unsigned char>(all[0]) % 8;
  const std::string_view sizes = all.substr(all.empty() ? 0 : 1, n_sizes);
  const std::string_view data = all.substr(std::min(all.size(), 1 + n_sizes));

  feed_in_chunks<wire::WanMessage>(data, sizes);
  feed_in_chunks<wire::WanReply>(data, sizes);
  feed_in_chunks<wire::RestRecord>(data, sizes);
  feed_in_chunks<wire::SyncRecord>(data, sizes);
  feed_in_chunks<wire::XferRecord>(data, sizes);
  feed_in_chunks<wire::UpdRecord>(data, sizes);
  feed_in_chunks<wire::ShellLinkRecord>(data, sizes);
  feed_in_chunks<wire::ServeProbeRecord>(data, sizes);
  feed_in_chunks<wire::NotifRecord>(data, sizes);
  feed_in_chunks<wire::RegistryFeedRecord>(data, sizes);
  (void)wire::classify_first_line(data.substr(0, data.find('\n')));
  return 0;
}
