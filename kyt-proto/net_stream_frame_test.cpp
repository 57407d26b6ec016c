/*
 * Holds the direct stream frame writers to the exact bytes of the envelope serializer, then reads
 * each body back and compares the fields and the decoded data. The last test feeds in bodies that
 * differ slightly from the written form and checks that the direct readers decline them or hand
 * back data that does not decode. Together these keep the short path from giving a body another
 * meaning than the envelope reader would.
 */
#include "kyt-proto/net_stream_frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>
#include <vector>

#include "kyt-codec/base64.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_net_records.h"

namespace kyt::proto {
namespace {

TEST(NetStreamFrame, SameBodyAsTheEnvelope) {
  std::vector<std::uint8_t> bytes;
  // The small sizes go through the base64 endings: 1 byte gives two padding characters, 2 give one
  // and 3 give none. The large ones leave remainders of 1 and 2 when divided by 3, so they end in
  // padding as well.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 65536, 65537}) {
    bytes.resize(n);
    // 131 is odd, so 256 consecutive indexes produce each byte value once (7, 138, 13, ...), and
    // large inputs use the whole base64 alphabet.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // The extremes are one digit per number and 20 digits, which fills the room the writer sets
    // aside for each.
    for (auto [stream, seq] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                               {7, 12345},
                               {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}) {
      const std::string body = net_stream_data_body(stream, seq, bytes);
      EXPECT_EQ(body, net_stream_data_envelope(stream, seq, bytes).serialize()) << n << " bytes";
      auto view = read_net_stream_data_view(body);
      ASSERT_TRUE(view);
      EXPECT_EQ(std::tuple(view->stream_id, view->seq), std::tuple(stream, seq));
      EXPECT_EQ(base64_decode(view->data_b64), bytes);
      // Cut short or trailed by anything, it is no longer the broker's form.
      EXPECT_FALSE(read_net_stream_data_view(body.substr(0, body.size() - 1)));
      EXPECT_FALSE(read_net_stream_data_view(body + " "));
    }
  }
}

TEST(NetStreamFrame, SendBodyIsTheEnvelopeAndReadsBack) {
  std::vector<std::uint8_t> bytes;
  // The four heads have neither optional field, both, only op_id and only minter. The op_id of 0
  // must still be written, and Wake is the last entry of the name table. The empty data is filled
  // in per size below.
  const NetStreamSendReq heads[] = {{7, "", std::nullopt, std::nullopt, false},
                                    {0, "", 12, Minter::Cli, true},
                                    {std::numeric_limits<std::uint64_t>::max(), "", 0, std::nullopt, false},
                                    {3, "", std::nullopt, Minter::Wake, true}};
  for (std::size_t n : {0, 1, 2, 3, 65536}) {
    bytes.resize(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (NetStreamSendReq req : heads) {
      // The direct writer encodes `bytes` and ignores this field; the envelope and the comparison
      // after reading back need it.
      req.data_b64 = base64_encode(bytes);
      const std::string body = net_stream_send_body(req, bytes);
      EXPECT_EQ(body, Envelope::make("net-stream-send", json::to_value(req)).serialize()) << n << " bytes";
      // Only the first 120 characters go into a failure message, as the largest body has over
      // 87000.
      EXPECT_EQ(read_net_stream_send_body(body), req) << body.substr(0, 120);
      // The view leaves the data in the body, which decodes to the bytes.
      auto view = read_net_stream_send_view(body);
      ASSERT_TRUE(view);
      EXPECT_EQ(std::tuple(view->stream_id, view->op_id, view->minter, view->finish),
                std::tuple(req.stream_id, req.op_id, req.minter, req.finish));
      EXPECT_GE(view->data_b64.data(), body.data());
      EXPECT_EQ(base64_decode(view->data_b64), bytes);
    }
  }
}

// The bodies fail at different checks: a stream_id of 01 stops in the number reader, a changed
// field order at the first fragment, and the escaped data passes the view and is declined only for
// its backslash.
TEST(NetStreamFrame, OtherSpellingsOfASendAreLeftToTheEnvelopeReader) {
  // Each reads as a request (or fails) through the envelope and its schema,
  // with that reader's meaning and errors, never through the fast path.
  for (std::string_view body : {
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"data_b64":"aGk=","stream_id":1,"finish":false}})",
           R"({"protocol_version":1, "kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","finish":false}})",
           R"({"protocol_version":2,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","finish":false}})",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":01,"data_b64":"aGk=","finish":false}})",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"a\u0047k=","finish":false}})",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","minter":"x","finish":false}})",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","finish":0}})",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","finish":false}} )",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=","finish":false,"x":1}})",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":1,"data_b64":"aGk=")",
           R"({"protocol_version":1,"kind":"net-stream-send","payload":[1,"aGk=",null,null,false]})",
       }) {
    EXPECT_EQ(read_net_stream_send_body(body), std::nullopt) << body;
    // The view finds no data that would decode: the broker reads these
    // through the envelope too.
    auto view = read_net_stream_send_view(body);
    // A view may exist, as it does for the escaped data, so the test asks that no view comes with
    // data that decodes.
    EXPECT_FALSE(view && base64_decode(view->data_b64)) << body;
  }
}

}  // namespace
}  // namespace kyt::proto
