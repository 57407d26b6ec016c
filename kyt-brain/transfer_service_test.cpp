// File transfers served through a real broker whose network host pipes each
// stream to its twin: the test writes a peer's records on the opened stream
// and reads the service's answer from the twin, over real folders.
#include "kyt-brain/transfer_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-brain/pipe_net_host_test_support.h"
#include "kyt-brain/transfer_paths.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-identity/access_store.h"
#include "kyt-json/ndjson.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-wire/bulk_records.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {

// GoogleTest finds this by the namespace of its argument, so it stands outside the unnamed
// namespace. The byte count is printed apart because the debug text leaves it out for three of the
// five kinds.
void PrintTo(const XferOutcome& o, std::ostream* os) { *os << xfer_outcome_debug(o) << " bytes=" << o.bytes; }

namespace {

namespace fs = std::filesystem;
using daemon::testing::BrokerFixture;
using XferKind = XferOutcome::Kind;

// The outcome a serve gave; a serve that failed shows its error text and
// gives an outcome no case expects.
XferOutcome outcome_of(const std::expected<XferOutcome, std::string>& r) {
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(r) << r.error();
  return r ? *r : XferOutcome{XferKind::Detached, ~std::uint64_t{0}, "serve failed"};
}

// The default id holds a space, so the tests also show it turned into the token "x_1" in the names
// of part and progress files.
std::string push(const std::string& path, std::uint64_t total, const std::string& id = "x 1") {
  return json::ndjson_encode(wire::XferRecord{wire::XferPush{path, total, id, "bob"}});
}
std::string fetch(const std::string& path, const std::string& id = "f1") {
  return json::ndjson_encode(wire::XferRecord{wire::XferFetch{path, id, "bob"}});
}
std::string chunk(std::uint64_t offset, const std::string& bytes, const std::string& id = "x 1") {
  return json::ndjson_encode(wire::XferRecord{wire::XferChunk{id, offset, proto::base64_encode(bytes)}});
}
std::string done(std::uint64_t total, const std::string& id = "x 1") {
  return json::ndjson_encode(wire::XferRecord{wire::XferDone{id, total}});
}
std::string err(const std::string& message, const std::string& id = "x 1") {
  return json::ndjson_encode(wire::XferRecord{wire::XferErr{id, message}});
}
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TransferTest : public BrokerFixture {
 protected:
  // The access test writes a list that would turn kPeer away, so a list left from an earlier test
  // is removed; without the file the peer is admitted.
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_TRUE(broker_->attach_net_host(host_));
    fs::remove(store::identity_dir() / "trust" / "access.json");
  }
  fs::path transfers() const { return tmp_.path() / "transfers"; }
  fs::path progress() const { return tmp_.path() / "progress"; }

  // Writes `records` as the peer, finishing its half, and serves the twin;
  // the answer is what the service wrote. A stream that ends before its
  // exchange is a peer that closed in the middle.
  std::expected<XferOutcome, std::string> serve(const std::string& records) {
    auto peer = daemon::BrokerClient::connect(broker_->socket_name);
    auto conn = peer->net_dial_loopback();
    auto opened = peer->net_stream_open(conn->conn_id);
    EXPECT_TRUE(opened);
    // All records go out in one send that also finishes the peer's half, so the service meets the
    // end of the stream right after the last record.
    EXPECT_TRUE(peer->net_stream_send(opened->stream_id,
                                      std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()),
                                      std::nullopt, true));
    const std::uint64_t twin = host_->wait_twin();
    // The service side has its own broker connection, apart from the one the peer writes on.
    auto server = daemon::BrokerClient::connect(broker_->socket_name);
    auto stream = remote::subscribe_handed(*server, twin, 0);
    EXPECT_TRUE(stream);
    auto outcome = receive_xfer(*stream, "bob", kPeer, transfers(), progress());
    // Each serve replaces the answer of the one before, so a test must check answer_ before it
    // serves again.
    answer_ = host_->finished_text(twin);
    return outcome;
  }

  std::shared_ptr<testing::PipeNetHost> host_ = std::make_shared<testing::PipeNetHost>();
  kyt::testing::TempDir tmp_;
  std::string answer_;
};

TEST_F(TransferTest, APushLandsThroughItsPartFileWithADoneProgressRecord) {
  // The second chunk starts where the first ended, 0 + 3 = 3, and ends at 3 + 2 = 5, just at the
  // announced total.
  auto outcome = serve(push("reports/day1.txt", 5) + chunk(0, "hel") + chunk(3, "lo") + done(5));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (XferOutcome{XferKind::Received, 5, ""}));
  EXPECT_EQ(answer_, R"({"kind":"done","xfer_id":"x 1","total":5})" "\n");
  EXPECT_EQ(read_text(transfers() / "reports" / "day1.txt"), "hello");
  EXPECT_FALSE(fs::exists(transfers() / "reports" / "day1.txt.x_1.part"));
  EXPECT_EQ(read_text(progress() / "x_1.recv.json"),
            R"({"xfer_id":"x 1","path":"reports/day1.txt","bytes_done":5,"bytes_total":5,"state":"done"})");
}

TEST_F(TransferTest, PathsOutsideTheFolderAndEmptyPathsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"..\\x", R"(refused path "..\\x": must be root-relative)"},
      {"\\x", R"(refused path "\\x": must be root-relative)"},
      {"/etc/passwd", R"(refused path "/etc/passwd": must be root-relative)"},
      {"C:x", R"(refused path "C:x": must be root-relative)"},
      {"C:\\x", R"(refused path "C:\\x": must be root-relative)"},
      {"a/../../x", R"(refused path "a/../../x": must be root-relative)"},
      {"", "refused empty path"},
      {".", "refused empty path"},
      {".//./", "refused empty path"},
  };
  for (const auto& [path, message] : cases) {
    // The fetch gets the push's id "x 1" so that one expected err record fits both requests.
    for (const std::string& first : {push(path, 1), fetch(path, "x 1")}) {
      // The chunk and done behind the refused request must change nothing, as the refusal has
      // already ended the exchange.
      auto outcome = serve(first + chunk(0, "z") + done(1));
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, (XferOutcome{XferKind::Failed, 0, message})) << path;
      EXPECT_EQ(answer_, err(message)) << path;
    }
  }
  // The place where "..\x" would have landed had the backslash let it step out of the transfers
  // folder.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  // Backslashes separate like slashes, and empty and "." parts drop out, so the result is the
  // three real names.
  EXPECT_EQ(resolve_transfer_path("a\\b//./c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TransferTest, LinksInsideTheFolderAreNeverFollowedAndOnlyRegularFilesAreServed) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "s3cret";
  fs::create_directories(transfers() / "dir");
  fs::create_directory_symlink(outside, transfers() / "out");
  fs::create_symlink(outside / "secret", transfers() / "secret");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((transfers() / "pipe").c_str(), 0600), 0);

  // Covers a linked folder with an existing file, a linked folder with a new name, and a link as
  // the last part. The push to "secret" must be refused too, although its part file would have an
  // unused name.
  for (const std::string path : {"out/secret", "out/new", "secret"}) {
    const std::string message = R"(refused path ")" + path + R"(": must be root-relative)";
    auto fetched = serve(fetch(path, "x 1"));
    EXPECT_EQ(outcome_of(fetched), (XferOutcome{XferKind::Failed, 0, message})) << path;
    auto pushed = serve(push(path, 3) + chunk(0, "bad") + done(3));
    EXPECT_EQ(outcome_of(pushed), (XferOutcome{XferKind::Failed, 0, message})) << path;
  }
  EXPECT_EQ(read_text(outside / "secret"), "s3cret");
  EXPECT_FALSE(fs::exists(outside / "new"));
  // Both names open without an error for a non-blocking read, so the refusal comes from the check
  // of the file type.
  for (const std::string path : {"dir", "pipe"}) {
    auto fetched = serve(fetch(path, "x 1"));
    EXPECT_EQ(outcome_of(fetched), (XferOutcome{XferKind::Failed, 0, "open \"" + path + "\": not a regular file"}))
        << path;
  }
  auto missing = serve(fetch("nothing", "x 1"));
  EXPECT_EQ(outcome_of(missing),
            (XferOutcome{XferKind::Failed, 0, "open \"nothing\": No such file or directory (os error 2)"}));
}

TEST_F(TransferTest, ChunksMustEndWithinTheTotalAndTheTotalMustFitOnDisk) {
  // 2 to the power of 62 is 4 EiB: still positive as a signed file offset, yet more than the free
  // space of a test machine.
  const std::uint64_t far = std::uint64_t{1} << 62;
  // With a total of 5 the cases are an offset far out, an end at 3 + 3 = 6, a chunk of 6 bytes
  // that alone exceeds the total, and the largest offset, where adding 1 would wrap to 0 and seem
  // to fit.
  for (const auto& [offset, bytes] : std::vector<std::pair<std::uint64_t, std::string>>{
           {far, "abc"}, {3, "abc"}, {0, "abcdef"}, {~std::uint64_t{0}, "a"}}) {
    auto outcome = serve(push("big.bin", 5) + chunk(offset, bytes) + done(5));
    const std::string message =
        fmt::format("chunk out of range: offset {} + {} bytes exceeds total 5", offset, bytes.size());
    EXPECT_EQ(outcome_of(outcome), (XferOutcome{XferKind::Failed, 0, message}));
    EXPECT_EQ(answer_, err(message));
  }
  // A refused chunk fails the push: its temp file goes.
  EXPECT_FALSE(fs::exists(transfers() / "big.bin.x_1.part"));
  EXPECT_FALSE(fs::exists(transfers() / "big.bin"));
  // The refused chunk was not written, so the mark and with it bytes_done stay at 0.
  EXPECT_EQ(read_text(progress() / "x_1.recv.json"),
            R"({"xfer_id":"x 1","path":"big.bin","bytes_done":0,"bytes_total":5,"state":"error"})");

  auto huge = serve(push("huge.bin", far) + chunk(0, "a"));
  EXPECT_EQ(outcome_of(huge),
            (XferOutcome{XferKind::Failed, 0, fmt::format("refused push of {} bytes: not enough free space", far)}));
  // The space is claimed before the part file is opened, so not even an empty one may appear.
  EXPECT_FALSE(fs::exists(transfers() / "huge.bin.x_1.part"));
}

TEST_F(TransferTest, APeerClosingMidPushLeavesThePartFileForALaterPushToComplete) {
  auto first = serve(push("a.txt", 10) + chunk(0, "01234"));
  // The peer's half ends after 5 of 10 bytes with no done record, which gives Detached and not an
  // error.
  EXPECT_EQ(outcome_of(first), (XferOutcome{XferKind::Detached, 0, ""}));
  EXPECT_EQ(answer_, "");
  EXPECT_EQ(read_text(transfers() / "a.txt.x_1.part"), "01234");
  EXPECT_EQ(read_text(progress() / "x_1.recv.json"),
            R"({"xfer_id":"x 1","path":"a.txt","bytes_done":5,"bytes_total":10,"state":"active"})");

  // The same push again keeps what the part file holds.
  auto second = serve(push("a.txt", 10) + chunk(5, "56789") + done(10));
  // Only bytes 5 to 10 were sent this time. The part file kept the first five, so its size reaches
  // 10 and done can rename it.
  EXPECT_EQ(outcome_of(second), (XferOutcome{XferKind::Received, 10, ""}));
  EXPECT_EQ(read_text(transfers() / "a.txt"), "0123456789");
}

TEST_F(TransferTest, DoneCommitsOnlyACompleteFileAndForeignRecordsAreIgnored) {
  // Records of another transfer id change nothing.
  // A push that cannot be committed is answered as failed and leaves no
  // temp file.
  auto short_push = serve(push("b.txt", 5) + chunk(0, "abc") + chunk(3, "zz", "other") + done(5, "other") + done(5));
  const std::string incomplete = "incomplete transfer x 1: temp holds neither 5 bytes nor a committed final";
  EXPECT_EQ(short_push, (XferOutcome{XferKind::Failed, 0, incomplete}));
  EXPECT_EQ(answer_, err(incomplete));
  EXPECT_FALSE(fs::exists(transfers() / "b.txt"));
  EXPECT_FALSE(fs::exists(transfers() / "b.txt.x_1.part"));
  EXPECT_EQ(read_text(progress() / "x_1.recv.json"),
            R"({"xfer_id":"x 1","path":"b.txt","bytes_done":3,"bytes_total":5,"state":"error"})");

  // The final file stands for an earlier commit of the same push. The new part file is empty, 0
  // against 5, but the final file has the 5 bytes, so done counts as committed and the part file
  // goes.
  std::ofstream(transfers() / "c.txt") << "12345";
  auto again = serve(push("c.txt", 5) + done(5));
  EXPECT_EQ(outcome_of(again), (XferOutcome{XferKind::Received, 5, ""}));
  EXPECT_FALSE(fs::exists(transfers() / "c.txt.x_1.part"));

  auto peer_err = serve(push("d.txt", 5) + err("disk on fire"));
  EXPECT_EQ(outcome_of(peer_err), (XferOutcome{XferKind::Failed, 0, "disk on fire"}));
  // An err record from the peer ends the exchange and is not answered.
  EXPECT_EQ(answer_, "");
}

TEST_F(TransferTest, AFetchSendsChunksOfAtMost64KiBThenDone) {
  std::string content(150000, '\0');
  // The pattern repeats every 256 bytes, which divides 65536, so the two full chunks hold the same
  // bytes; it is the check of the offsets that shows their order.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  fs::create_directories(transfers() / "out");
  std::ofstream(transfers() / "out" / "f.bin", std::ios::binary) << content;
  std::ofstream(transfers() / "empty");

  auto sent = serve(fetch("out\\f.bin", "a/b c"));
  EXPECT_EQ(outcome_of(sent), (XferOutcome{XferKind::Sent, 150000, ""}));
  json::NdjsonReader<wire::XferRecord> reader;
  std::string got;
  std::vector<std::uint64_t> offsets;
  auto records = reader.feed(answer_);
  // Three chunks of 65536, 65536 and 18928 bytes and one done. This is an ASSERT because the code
  // below indexes the records.
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = std::get<wire::XferChunk>(records[i]);
    offsets.push_back(c.offset);
    auto bytes = proto::base64_decode(c.data_b64);
    got.append(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65536, 131072}));
  EXPECT_EQ(got, content);
  EXPECT_EQ(records[3], (wire::XferRecord{wire::XferDone{"a/b c", 150000}}));
  // A fetch is recorded under ".send.json", and the slash and the space of its id both become
  // underscores.
  EXPECT_EQ(read_text(progress() / "a_b_c.send.json"),
            R"({"xfer_id":"a/b c","path":"out\\f.bin","bytes_done":150000,"bytes_total":150000,"state":"done"})");

  EXPECT_EQ(outcome_of(serve(fetch("empty"))), (XferOutcome{XferKind::Sent, 0, ""}));
  // With nothing to read there is no chunk at all, only a done with a total of 0.
  EXPECT_EQ(answer_, done(0, "f1"));
}

TEST_F(TransferTest, APeerTheAccessListDoesNotAdmitGetsAnEmptyStream) {
  fs::create_directories(store::identity_dir() / "trust");
  const fs::path access = store::identity_dir() / "trust" / "access.json";
  ASSERT_TRUE(store::AccessStore::update_at(access, [](store::AccessStore& s) {
    // The list grants "bob" to another node only, so it exists but does not admit kPeer.
    s.grant_node("bob", std::string(64, 'c'));
    return true;
  }));
  fs::create_directories(transfers());
  std::ofstream(transfers() / "f") << "x";
  EXPECT_EQ(outcome_of(serve(fetch("f"))), (XferOutcome{XferKind::Refused, 0, ""}));
  EXPECT_EQ(outcome_of(serve(push("g", 1) + chunk(0, "g") + done(1))),
            (XferOutcome{XferKind::Refused, 0, ""}));
  // Checks the answer to the push, the later of the two serves: a refused peer gets no err record.
  EXPECT_EQ(answer_, "");
  EXPECT_FALSE(fs::exists(transfers() / "g"));
}

}  // namespace
}  // namespace kyt::brain
