// Pushes into a node whose data home is a small file system of its own (a
// 64 MB tmpfs): pushes that fit the disk alone but not together, a push the
// disk fills under, and a push an earlier run left open. Each ends with an
// answer to its sender and without a temp file holding the disk. One daemon
// in a private network namespace, pushing to itself over its loopback
// connection.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kyt-blackbox/private_netns_daemon_test_support.h"
#include "kyt-codec/base64.h"
#include "kyt-json/ndjson.h"
#include "kyt-wire/bulk_records.h"
#include "test-support/eventually.h"

namespace kyt {
namespace {

namespace fs = std::filesystem;
using daemon::BrokerClient;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string push_line(const std::string& path, std::uint64_t total, const std::string& id) {
  return json::ndjson_encode(wire::XferRecord{wire::XferPush{path, total, id, "bob"}});
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Every "*.part" file below `folder`.
std::vector<fs::path> part_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".part") out.push_back(it->path());
  return out;
}

// One push stream of this node to itself, on a broker connection of its own.
class PushStream {
 public:
  PushStream(BrokerClient client, std::uint64_t conn_id) : client_(std::move(client)) {
    auto opened = client_.net_stream_open(conn_id);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    if (opened) id_ = opened->stream_id;
    EXPECT_TRUE(client_.net_stream_subscribe(id_, 0));
  }
  bool send(const std::string& bytes, bool finish = false) {
    return client_
        .net_stream_send(id_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                         std::nullopt, finish)
        .has_value();
  }
  // `total` bytes of chunks from offset 0, 64 KiB each, about 1 MiB a send.
  void send_chunks(const std::string& xfer_id, std::uint64_t total) {
    const std::string block(64 * 1024, 'k');
    std::string batch;
    for (std::uint64_t offset = 0; offset < total; offset += block.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - offset));
      batch += json::ndjson_encode(wire::XferRecord{
          wire::XferChunk{xfer_id, offset, proto::base64_encode(std::string_view(block).substr(0, n))}});
      if (batch.size() > kMiB) {
        ASSERT_TRUE(send(std::exchange(batch, {})));
      }
    }
    if (!batch.empty()) (void)send(batch);
  }
  // What the node wrote before it ended its half, once it did by
  // `deadline`; nullopt until then.
  std::optional<std::string> answer(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto event = client_.read_event(deadline);
      if (!event) return std::nullopt;
      if (auto* data = std::get_if<daemon::StreamDataFrame>(&*event); data && data->stream_id == id_)
        answer_.append(data->data.begin(), data->data.end());
      if (auto* eof = std::get_if<proto::NetStreamEof>(&*event); eof && eof->stream_id == id_) return answer_;
    }
  }

 private:
  BrokerClient client_;
  std::uint64_t id_ = 0;
  std::string answer_;
};

class SmallDiskDaemon : public testing::PrivateNetnsDaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(kyt.kyt_home());
    if (::mount("tmpfs", kyt.kyt_home().c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0)
      GTEST_SKIP() << "no tmpfs could be mounted here";
    mounted_ = true;
    ASSERT_TRUE(kyt.run({"ready", "bob", "--once"}).exited_with(0));
  }
  void TearDown() override {
    PrivateNetnsDaemonTest::TearDown();
    if (mounted_) ::umount2(kyt.kyt_home().c_str(), MNT_DETACH);
  }
  fs::path transfers() const { return kyt.kyt_home() / "transfers"; }
  fs::path progress_record(const std::string& token) const {
    return kyt.kyt_home() / "scratch" / "net" / "xfer-progress" / (token + ".recv.json");
  }
  PushStream push_stream() {
    BrokerClient c = client();
    auto conn = c.net_dial_loopback();
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    return PushStream(std::move(c), conn ? conn->conn_id : 0);
  }

  bool mounted_ = false;
};

// Two pushes of 40 MiB at once to a 64 MB disk: each fits alone, so the
// second to ask is refused for the bytes the first still has to write, and
// the first lands whole.
TEST_F(SmallDiskDaemon, TwoPushesThatFitOnlyAloneGetOneRefusalAndOneFile) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const std::uint64_t total = 40 * kMiB;
  ASSERT_GT(free_bytes(kyt.kyt_home()), total);
  std::vector<PushStream> streams;
  streams.push_back(push_stream());
  streams.push_back(push_stream());
  ASSERT_TRUE(streams[0].send(push_line("one.bin", total, "p1")));
  ASSERT_TRUE(streams[1].send(push_line("two.bin", total, "p2")));

  // The refusal comes at once, before any chunk was sent.
  std::optional<std::size_t> refused;
  std::string refusal;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < 2 && !refused; ++i) {
      if (auto a = streams[i].answer(std::chrono::steady_clock::now() + 100ms)) {
        refused = i;
        refusal = *a;
      }
    }
  }
  ASSERT_TRUE(refused) << "no push was refused\n" << log();
  const std::string loser = *refused == 0 ? "p1" : "p2";
  EXPECT_EQ(refusal, json::ndjson_encode(wire::XferRecord{wire::XferErr{
                         loser, "refused push of 41943040 bytes: not enough free space"}}));

  const std::size_t winner = 1 - *refused;
  const std::string id = winner == 0 ? "p1" : "p2";
  streams[winner].send_chunks(id, total);
  ASSERT_TRUE(streams[winner].send(json::ndjson_encode(wire::XferRecord{wire::XferDone{id, total}}), true));
  auto answer = streams[winner].answer(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(answer) << log();
  EXPECT_EQ(*answer, json::ndjson_encode(wire::XferRecord{wire::XferDone{id, total}})) << log();
  EXPECT_EQ(fs::file_size(transfers() / (winner == 0 ? "one.bin" : "two.bin")), total);
  EXPECT_TRUE(part_files(transfers()).empty());
  EXPECT_TRUE(kyt.run({"ready", "bob", "--once"}).exited_with(0));
}

// A push the disk fills under is answered with an err record; its temp file
// goes and its progress says so, and the node goes on serving.
TEST_F(SmallDiskDaemon, APushTheDiskFillsUnderIsAnsweredAndLeavesNoTempFile) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  PushStream stream = push_stream();
  ASSERT_TRUE(stream.send(push_line("big.bin", 16 * kMiB, "p3")));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(progress_record("p3")); }, 20s)) << log();

  // Something else takes the disk once the push was let in.
  const fs::path ballast = kyt.kyt_home() / "ballast";
  {
    std::ofstream out(ballast, std::ios::binary);
    const std::string mib(kMiB, 'b');
    while (free_bytes(kyt.kyt_home()) > 2 * kMiB && out.write(mib.data(), mib.size())) out.flush();
  }
  stream.send_chunks("p3", 4 * kMiB);  // twice what is left
  auto answer = stream.answer(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(answer) << "no answer\n" << log();
  EXPECT_TRUE(answer->starts_with(R"({"kind":"err","xfer_id":"p3","message":"write big.bin.p3.part: No space left on device)"))
      << *answer;
  EXPECT_TRUE(part_files(transfers()).empty());
  fs::remove(ballast);
  const std::string record = testing::read_file(progress_record("p3"));
  EXPECT_NE(record.find(R"("state":"error")"), std::string::npos) << record;
  EXPECT_TRUE(kyt.run({"ready", "bob", "--once"}).exited_with(0));
}

// A push an earlier run left open (the daemon died mid-push) holds its temp
// file only until the next start.
TEST_F(SmallDiskDaemon, ATempFileAnEarlierRunLeftIsSweptAtStart) {
  fs::create_directories(transfers() / "in");
  std::ofstream(transfers() / "in" / "left.bin.old-1.part") << std::string(4 * kMiB, 'l');
  std::ofstream(transfers() / "kept.part") << "a file of that name, pushed whole";
  fs::create_directories(progress_record("x").parent_path());
  std::ofstream(progress_record("old-1"))
      << R"({"xfer_id":"old-1","path":"in/left.bin","bytes_done":4194304,"bytes_total":8388608,"state":"active"})";
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // The temp file goes first, then the record is marked.
  const std::string swept =
      R"({"xfer_id":"old-1","path":"in/left.bin","bytes_done":4194304,"bytes_total":8388608,"state":"error"})";
  EXPECT_TRUE(testing::eventually(
      [&] {
        return !fs::exists(transfers() / "in" / "left.bin.old-1.part") &&
               testing::read_file(progress_record("old-1")) == swept;
      },
      20s))
      << testing::read_file(progress_record("old-1")) << "\n"
      << log();
  EXPECT_TRUE(fs::exists(transfers() / "kept.part"));
}

}  // namespace
}  // namespace kyt
