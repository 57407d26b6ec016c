// The real `kyt` binary keeping a perch's spool bounded: rounds of queued
// messages drained by `ready --once` leave the spool no bigger than one
// round made it, and the audit still lists who took each message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test-support/kyt_env.h"
#include "test-support/run_process.h"

namespace kyt::cli {
namespace {

namespace fs = std::filesystem;
using kyt::testing::KytTest;

class SpoolBound : public KytTest {
 protected:
  fs::path perch(const std::string& id) { return kyt.kyt_home() / "ulkery" / id; }
  // The spool's files together (the database and its write-ahead log).
  std::uintmax_t spool_bytes(const std::string& id) {
    std::uintmax_t total = 0;
    for (const char* f : {"spool.db", "spool.db-wal"}) {
      std::error_code ec;
      const auto n = fs::file_size(perch(id) / f, ec);
      if (!ec) total += n;
    }
    return total;
  }
};

TEST_F(SpoolBound, DrainedRoundsLeaveTheSpoolNoBiggerThanOneRound) {
  constexpr int kRounds = 3;
  constexpr int kPerRound = 50;
  const std::string body(60 * 1024, 'm');
  ASSERT_TRUE(kyt.run({"ready", "alpha", "--once"}).exited_with(0));
  std::vector<std::uintmax_t> sizes;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      auto sent = kyt.run({"send", "alpha", "--from", "scout"}, {}, std::to_string(round * kPerRound + i) + body);
      ASSERT_EQ(sent.err, "QUEUED:alpha\n") << sent.describe();
    }
    auto once = kyt.run({"ready", "alpha", "--once"});
    ASSERT_TRUE(once.exited_with(0)) << once.describe();
    std::size_t shown = 0;
    for (std::size_t at = once.out.find("seq=\"1/"); at != std::string::npos;
         at = once.out.find("seq=\"1/", at + 1))
      ++shown;
    ASSERT_EQ(shown, static_cast<std::size_t>(kPerRound));
    sizes.push_back(spool_bytes("alpha"));
  }
  // Each round's messages take the room the last round's left behind.
  const std::uintmax_t one_round = static_cast<std::uintmax_t>(kPerRound) * body.size();
  EXPECT_LT(sizes.back(), sizes.front() + one_round / 2) << sizes[0] << " " << sizes[1] << " " << sizes[2];

  auto audit = kyt.run({"spool-audit", "alpha"});
  ASSERT_TRUE(audit.exited_with(0)) << audit.describe();
  EXPECT_TRUE(audit.out.starts_with("spool audit for alpha — 150 row(s)\n")) << audit.out.substr(0, 200);
}

}  // namespace
}  // namespace kyt::cli
