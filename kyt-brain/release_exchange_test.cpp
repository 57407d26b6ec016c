// The release exchange through a real broker whose network host pipes each
// stream to its twin: the server over a releases folder, the puller with a
// scripted verifier standing for the self-update's.
#include "kyt-brain/release_exchange.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "kyt-brain/node_ids_test_support.h"
#include "kyt-brain/pipe_net_host_test_support.h"
#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/ndjson.h"
#include "kyt-proto/update_set.h"
#include "test-support/temp_dir.h"

namespace kyt::brain {
namespace {

namespace fs = std::filesystem;
using daemon::testing::BrokerFixture;
using namespace std::chrono_literals;

// A node that was a member and then got a tombstone; it plays the stranger in these tests.
const std::string kGone(64, 'c');

// Answers as each test sets it up beforehand. By default it accepts any offer as a single release
// and records the bytes it is asked to stage; with stage_error set it fails before recording, so
// an empty staged_bytes proves that nothing was staged.
struct FakeVerifier : ReleaseVerifier {
  std::expected<OfferCheck, proto::ReleaseVerifyError> check = OfferCheck{};
  std::optional<StageError> stage_error;
  std::vector<std::string> staged_bytes;
  std::expected<OfferCheck, proto::ReleaseVerifyError> check_offer(const wire::UpdOffer&) const override {
    return check;
  }
  std::expected<StagedRelease, StageError> verify_and_stage(const wire::UpdOffer&, OfferKind,
                                                            const std::string& bytes) override {
    if (stage_error) return std::unexpected(*stage_error);
    staged_bytes.push_back(bytes);
    // Fixed values that a test can recognise in the pull's result; they do not depend on the
    // offer.
    return StagedRelease{3, 1, "minor"};
  }
};

// Holds one broker, one roster and one releases folder for both ends. ask() writes raw records and
// runs the real server on them; pull() runs the real puller against the real server or a scripted
// one. Both leave what went over the wire in members for the test to compare.
class ReleaseExchange : public BrokerFixture {
 protected:
  void SetUp() override {
    BrokerFixture::SetUp();
    ASSERT_TRUE(broker_->attach_net_host(host_));
    roster_.upsert_member("home", kPeer, "", "", std::nullopt, "", 1);
    // kGone is first added like kPeer and then tombstoned, so the tests show that a tombstone
    // outweighs an existing member entry.
    roster_.upsert_member("home", kGone, "", "", std::nullopt, "", 1);
    roster_.add_tombstone("home", kGone, "1");
    fs::create_directories(releases());
  }
  fs::path releases() const { return tmp_.path() / "releases"; }
  fs::path scratch() const { return tmp_.path() / "scratch"; }

  // Stages a single release of `version` with `artifact`.
  void stage(std::uint64_t version, const std::string& artifact) {
    proto::ReleaseMetadata meta;
    meta.version = version;
    meta.channel = "stable";
    meta.key_id = "k1";
    // "abcd" is no real signature. It serves here because the server passes it on unread and the
    // verifier is scripted.
    std::ofstream(releases() / "release.json")
        << json::to_string(proto::SignedRelease{json::to_string(meta), "abcd"});
    // Binary mode keeps the bytes as they are on platforms that translate line ends in text files.
    std::ofstream(releases() / "artifact.bin", std::ios::binary) << artifact;
  }
  // Stages an update set listing only `platform`.
  void stage_set(const std::string& platform) {
    // Version 9 is above the 2 that the test's query names, so the set is offered.
    proto::UpdateSetMetadata meta;
    meta.version = 9;
    meta.channel = "stable";
    meta.key_id = "k1";
    meta.artifacts[platform] = proto::UpdateArtifactMetadata{};
    std::ofstream(releases() / "release.json")
        << json::to_string(proto::SignedUpdateSet{json::to_string(meta), "abcd"});
  }

  // Writes `records` from the asking side and serves the twin as `peer`.
  std::expected<ReleaseServeOutcome, std::string> ask(const std::string& peer, const std::string& records) {
    // Asker and server are two clients of the same broker. All records are sent and the asking
    // side finished before the server starts, so no second thread is needed.
    auto asker = daemon::BrokerClient::connect(broker_->socket_name);
    EXPECT_TRUE(asker);
    auto conn = asker->net_dial_loopback();
    auto opened = asker->net_stream_open(conn->conn_id);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(asker->net_stream_send(
        opened->stream_id, std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()),
        std::nullopt, true));
    // The id of the stream's other end, which the server takes over.
    const std::uint64_t twin = host_->wait_twin();
    auto server = daemon::BrokerClient::connect(broker_->socket_name);
    auto stream = remote::subscribe_handed(*server, twin, 0);
    EXPECT_TRUE(stream);
    auto outcome = serve_release_stream(*stream, peer, FileStagedReleases(releases(), tmp_.path()), roster_);
    // Read once the server has returned, when its closing record has been sent.
    answer_ = host_->finished_text(twin);
    return outcome;
  }

  // Pulls from the real server (or `serve` on the twin) with `verifier`.
  // Each pull takes its own operation id: the broker applies an operation once.
  std::expected<ReleasePullOutcome, std::string> pull(
      FakeVerifier& verifier, std::function<void(daemon::BrokerClient&, std::uint64_t)> serve = {},
      std::uint64_t op = 7) {
    auto puller = daemon::BrokerClient::connect_with_reader(broker_->socket_name, 30s);
    auto conn = puller->net_dial_loopback();
    // The server runs on its own thread because the pull below blocks until it is answered.
    auto server = std::async(std::launch::async, [&] {
      const std::uint64_t twin = host_->wait_twin();
      auto client = daemon::BrokerClient::connect(broker_->socket_name);
      if (serve) {
        // A scripted server replaces the real one completely, so served_, answer_ and asked_ are
        // not updated in that case.
        serve(*client, twin);
        return;
      }
      auto stream = remote::subscribe_handed(*client, twin, 0);
      // A failed ASSERT leaves only this lambda; the pull on the main thread still runs to its own
      // end.
      ASSERT_TRUE(stream);
      auto outcome = serve_release_stream(*stream, kPeer, FileStagedReleases(releases(), tmp_.path()), roster_);
      ASSERT_TRUE(outcome) << outcome.error();
      served_ = *outcome;
      answer_ = host_->finished_text(twin);
      // The puller's stream id is the twin's less the fixed offset. Kept are the text the puller
      // sent and whether it finished its side.
      asked_ = {host_->finished_text(twin - testing::PipeNetHost::kTwinOffset), host_->sent_on(twin - testing::PipeNetHost::kTwinOffset).second};
    });
    // The puller claims to run version 2 on "stable", so the staged version 3 counts as newer.
    auto result = pull_release_from_peer(*puller, conn->conn_id, op, proto::Minter::Pump, {2, "stable"}, verifier,
                                         scratch());
    // Waits for the server thread before returning: it uses this call's locals by reference, and
    // the members it writes are read by the test next.
    server.get();
    return result;
  }

  std::shared_ptr<testing::PipeNetHost> host_ = std::make_shared<testing::PipeNetHost>();
  kyt::testing::TempDir tmp_;
  store::RosterStore roster_;
  std::string answer_;
  std::pair<std::string, bool> asked_;
  std::optional<ReleaseServeOutcome> served_;
};

std::string line(const wire::UpdRecord& r) { return json::ndjson_encode(r); }

TEST_F(ReleaseExchange, StatusQueriesAreAnsweredWithWhatIsKnownAndNothingToStrangers) {
  stage(3, "x");
  std::ofstream(releases() / "applied.json") << R"({"version":2})";
  auto member = ask(kPeer, line(wire::UpdStatusQuery{"s1"}));
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(*member, ReleaseServeOutcome(ReleaseStatusServed{}));
  // Staged 3 and applied 2 come from the two files written above. The channel and the last outcome
  // have no source here and are left out of the line.
  EXPECT_EQ(answer_, "{\"kind\":\"status\",\"upd_id\":\"s1\",\"staged_version\":3,\"applied_version\":2}\n");
  auto stranger = ask(kGone, line(wire::UpdStatusQuery{"s2"}));
  ASSERT_TRUE(stranger);
  EXPECT_EQ(*stranger, ReleaseServeOutcome(ReleaseRefused{}));
  // The same files are in place, yet the tombstoned node gets back nothing but its own id.
  EXPECT_EQ(answer_, "{\"kind\":\"status\",\"upd_id\":\"s2\"}\n");
}

TEST_F(ReleaseExchange, QueriesGetUpToDateFromATombstonedNodeNothingStagedOrNothingNewer) {
  const std::string query = line(wire::UpdQuery{"u1", 2, "stable"});
  // The releases folder is still empty, so even a live member is told that it is up to date.
  auto nothing = ask(kPeer, query);
  EXPECT_EQ(*nothing, ReleaseServeOutcome(ReleaseUpToDate{}));
  EXPECT_EQ(answer_, "{\"kind\":\"up_to_date\",\"upd_id\":\"u1\"}\n");
  stage(3, "x");
  // The query that would now bring a member an offer ends as Refused for the tombstoned node.
  EXPECT_EQ(*ask(kGone, query), ReleaseServeOutcome(ReleaseRefused{}));
  // Equal versions: 3 staged and 3 running is not newer.
  EXPECT_EQ(*ask(kPeer, line(wire::UpdQuery{"u2", 3, "stable"})), ReleaseServeOutcome(ReleaseUpToDate{}));
  // Version 3 would be newer than 2, but it belongs to another channel than the one asked for.
  EXPECT_EQ(*ask(kPeer, line(wire::UpdQuery{"u3", 2, "beta"})), ReleaseServeOutcome(ReleaseUpToDate{}));
  // A release that failed here and was rolled back is not passed on.
  std::ofstream(releases() / "applied-state.json")
      << R"({"phase":"rolled-back","quarantine_version":3,"running_version":2,"rollback_binary":"x"})";
  EXPECT_EQ(*ask(kPeer, line(wire::UpdQuery{"u4", 2, "stable"})), ReleaseServeOutcome(ReleaseUpToDate{}));
  EXPECT_EQ(answer_, "{\"kind\":\"up_to_date\",\"upd_id\":\"u4\"}\n");
}

TEST_F(ReleaseExchange, AnArtifactOf150000BytesTravelsInThreeChunksAndIsStaged) {
  std::string artifact(150'000, '\0');
  // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once, zeros and
  // line ends included. The bytes arrive intact only if no step treats them as text.
  for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>(i * 7);
  stage(3, artifact);
  FakeVerifier verifier;
  auto result = pull(verifier);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ReleasePullOutcome(ReleaseVerifier::StagedRelease{3, 1, "minor"}));
  EXPECT_EQ(verifier.staged_bytes, std::vector<std::string>{artifact});
  EXPECT_EQ(*served_, ReleaseServeOutcome(ReleaseServed{150'000}));
  // The server's answer is parsed a second time, to check how the artifact was cut and not just
  // that it arrived whole.
  json::NdjsonReader<wire::UpdRecord> reader;
  std::vector<std::uint64_t> offsets;
  std::optional<wire::UpdDone> done;
  for (auto& r : reader.feed(answer_)) {
    if (auto* c = std::get_if<wire::UpdChunk>(&r)) offsets.push_back(c->offset);
    if (auto* d = std::get_if<wire::UpdDone>(&r)) done = *d;
  }
  // Two full chunks of 65,536 bytes and a rest of 18,928 make up the 150,000.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65'536, 131'072}));
  EXPECT_EQ(done, (wire::UpdDone{"upd-7", 150'000}));
  // The scratch file is gone after a success too.
  EXPECT_FALSE(fs::exists(scratch() / "pull-7.artifact"));
}

TEST_F(ReleaseExchange, ChunksInAnyOrderMakeTheRightFile) {
  const std::string artifact = "0123456789abcdef";
  FakeVerifier verifier;
  // The script sends offer, chunks and Done in one go without reading the fetch; the puller takes
  // the records in order, so the offer is accepted before the first chunk.
  auto result = pull(verifier, [&](daemon::BrokerClient& client, std::uint64_t twin) {
    std::string records = line(wire::UpdOffer{"upd-7", "{}", "ab"});
    // The last four bytes come first and the first four last. Appending chunks as they arrive
    // would give "cdef4567" at the start, so only writing by offset yields the right text.
    for (std::uint64_t off : {12, 4, 8, 0})
      records += line(wire::UpdChunk{"upd-7", off, proto::base64_encode(artifact.substr(off, 4))});
    records += line(wire::UpdDone{"upd-7", 16});
    EXPECT_TRUE(client.net_stream_send(twin, std::span(reinterpret_cast<const std::uint8_t*>(records.data()),
                                                       records.size()),
                                       std::nullopt, true));
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(verifier.staged_bytes, std::vector<std::string>{artifact});
}

TEST_F(ReleaseExchange, ABadOfferIsRefusedBeforeAnyFetchAndAMismatchStagesNothing) {
  stage(3, "payload");
  FakeVerifier refusing;
  refusing.check = std::unexpected(proto::ReleaseVerifyError{proto::ReleaseVerifyError::BadSignature{}});
  auto refused = pull(refusing);
  ASSERT_TRUE(refused) << refused.error();
  // The refusal is a successful result that holds the verifier's error, not a failed pull.
  EXPECT_EQ(*refused, ReleasePullOutcome(proto::ReleaseVerifyError{proto::ReleaseVerifyError::BadSignature{}}));
  // The puller asked and closed; it never fetched.
  EXPECT_EQ(asked_, std::make_pair(line(wire::UpdQuery{"upd-7", 2, "stable"}), true));
  // The server had sent its offer and then saw the stream end without a fetch.
  EXPECT_EQ(*served_, ReleaseServeOutcome(ReleaseDetached{}));

  FakeVerifier mismatching;
  const proto::ReleaseVerifyError mismatch{proto::ReleaseVerifyError::ArtifactMismatch{"aa", "bb"}};
  // Now the offer passes and the artifact is downloaded; only staging fails, so the cleanup after
  // a full download is tested as well.
  mismatching.stage_error = mismatch;
  // The first pull in this test used operation 7, and the broker applies an operation only once.
  auto result = pull(mismatching, {}, 8);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ReleasePullOutcome(mismatch));
  EXPECT_TRUE(mismatching.staged_bytes.empty());
  EXPECT_FALSE(fs::exists(scratch() / "pull-8.artifact"));
}

TEST_F(ReleaseExchange, OnlyAListedPlatformIsReadAndChunksStayWithinTheLimit) {
  stage_set("x86_64-unknown-linux-gnu");
  fs::create_directories(releases() / "artifacts");
  // Joined without checks, the platform asked for below would give
  // releases/artifacts/../../secret.bin, which is this very file. Since it exists, the failure
  // must come from the refusal and not from a missing file.
  std::ofstream(tmp_.path() / "secret.bin") << "secret";
  // The fetch is sent along with the query. The server handles records in order, so its offer "u1"
  // is out by the time it reads the fetch.
  const std::string records = line(wire::UpdQuery{"u1", 2, "stable"}) +
                              line(wire::UpdFetchArtifact{"u1", "../../secret"});
  auto outcome = ask(kPeer, records);
  ASSERT_TRUE(outcome) << outcome.error();
  // The reason shows that the staged set's list stopped the request before any path was built.
  EXPECT_EQ(*outcome, ReleaseServeOutcome(ReleaseFailed{"not in the staged set"}));
  EXPECT_NE(answer_.find(R"("message":"artifact for platform ../../secret unreadable: not in the staged set")"),
            std::string::npos)
      << answer_;

  FakeVerifier verifier;
  auto far = pull(verifier, [&](daemon::BrokerClient& client, std::uint64_t twin) {
    // The chunk starts one byte below the limit of 2^30 and holds two bytes, so it would end one
    // byte past it.
    const std::string r = line(wire::UpdOffer{"upd-7", "{}", "ab"}) +
                          line(wire::UpdChunk{"upd-7", (1ull << 30) - 1, proto::base64_encode("ab")});
    // The stream is left unfinished, so the pull has to end because of the limit and not because
    // the peer closed.
    EXPECT_TRUE(client.net_stream_send(twin, std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()),
                                       std::nullopt, false));
  });
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "chunk beyond size limit");
  // The puller creates its scratch file before writing the first chunk, so this also covers
  // removal after a failed write.
  EXPECT_FALSE(fs::exists(scratch() / "pull-7.artifact"));
}

}  // namespace
}  // namespace kyt::brain
