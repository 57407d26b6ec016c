// One session producing output as fast as it can, watched by 32 viewers and
// a controller: nobody sees a gap they are not told about, the broker's
// memory stays bounded and it keeps answering meanwhile.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kyt-broker/broker_test_support.h"
#include "kyt-codec/base64.h"

namespace kyt::daemon::testing {
namespace {

constexpr std::uint64_t kInputBytes = 4'000'000;

// What `head -c N /dev/zero | base64` prints through a terminal: 76-column
// lines, each ending in CR LF.
std::uint64_t expected_output_bytes(std::uint64_t n) {
  const std::uint64_t chars = (n + 2) / 3 * 4;
  const std::uint64_t lines = (chars + 75) / 76;
  return chars + 2 * lines;
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Watch {
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> gaps;
  bool evicted = false;
  bool exited = false;
};

// Reads until told of an eviction, or until the output has been quiet for a
// while after the exit (the exit is written directly, so output still queued
// for this subscriber may follow it).
Watch watch(TestBrokerClient& c) {
  Watch w;
  for (;;) {
    auto e = c.read(w.exited ? 3s : 120s);
    if (!e) break;
    if (e->kind == "viewer_evicted") {
      w.evicted = true;
      break;
    }
    if (e->kind == "exit") w.exited = true;
    if (e->kind != "output") continue;
    auto out = json::from_value<proto::OutputEvent>(e->payload).value();
    if (w.first && out.seq != w.last + 1) w.gaps.push_back(fmt::format("{} after {}", out.seq, w.last));
    if (!w.first) w.first = out.seq;
    w.last = out.seq;
    w.bytes += proto::base64_decode(out.data_b64).value().size();
  }
  return w;
}

class BrokerLoadTest : public BrokerFixture {};

TEST_F(BrokerLoadTest, ThirtyTwoViewersOfAFloodSeeNoUntoldGap) {
  const auto gate = world_->root() / "flood-gate";
  auto controller = client();
  auto spawned = controller.spawn(
      "sh", {"-c", fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done; head -c {} /dev/zero | base64", gate.string(),
                               kInputBytes)});
  ASSERT_TRUE(spawned);
  const std::uint64_t id = spawned->session_id;

  std::vector<std::unique_ptr<TestBrokerClient>> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(std::make_unique<TestBrokerClient>(broker_->socket_name));
    auto reply = viewers.back()->call<proto::SubscribedReply>(
        "subscribe", json::to_value(proto::SubscribeReq{id, 0, proto::AttachIntent::Viewer, std::nullopt}),
        "subscribed");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->outcome, proto::SubscribeOutcome(proto::SubscribeViewer{}));
  }

  const std::uint64_t rss_before = resident_bytes();
  std::vector<Watch> watches(viewers.size() + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < viewers.size(); ++i) threads.emplace_back([&, i] { watches[i] = watch(*viewers[i]); });
  threads.emplace_back([&] { watches.back() = watch(controller); });
  std::ofstream(gate).put('1');

  // The broker answers while the flood runs.
  auto asker = client();
  std::uint64_t answered = 0;
  std::uint64_t rss_peak = rss_before;
  while (broker_->live_session_count() > 0) {
    auto sessions = asker.sessions();
    ASSERT_TRUE(sessions) << "no sessions-reply during the flood";
    ++answered;
    rss_peak = std::max(rss_peak, resident_bytes());
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(answered, 0u);

  std::uint64_t final_seq = 0;
  for (const Watch& w : watches) final_seq = std::max(final_seq, w.last);
  std::size_t complete = 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const Watch& w = watches[i];
    SCOPED_TRACE(i == viewers.size() ? std::string("controller") : fmt::format("viewer {}", i));
    EXPECT_TRUE(w.gaps.empty()) << fmt::format("{}", fmt::join(w.gaps, ", "));
    if (w.evicted) continue;  // told: it may stop short
    ++complete;
    EXPECT_TRUE(w.exited);
    EXPECT_EQ(w.first, 0u);
    EXPECT_EQ(w.last, final_seq);
    EXPECT_EQ(w.bytes, expected_output_bytes(kInputBytes));
  }
  EXPECT_GT(complete, 0u);
  // The ring and every queue are bounded by chunk counts: far below this.
  EXPECT_LT(rss_peak - rss_before, 512ull * 1024 * 1024);
}

}  // namespace
}  // namespace kyt::daemon::testing
