#include "kyt-proto/net_stream_frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kyt-proto/ipc_net_records.h"

namespace kyt::proto {
namespace {

TEST(NetStreamFrame, SameBodyAsTheEnvelope) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 65536, 65537}) {
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (auto [stream, seq] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                               {7, 12345},
                               {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}) {
      EXPECT_EQ(net_stream_data_body(stream, seq, bytes), net_stream_data_envelope(stream, seq, bytes).serialize())
          << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace kyt::proto
