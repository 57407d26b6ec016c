/*
 * Runs the perch reader, the whole-record writer and the field setters against real files in a
 * temporary folder. The fixture writes one record before each test; the tests then change it
 * through the setters and read it back from disk. Beyond plain round trips they check that readers
 * running beside a writer never miss the record, that setters in two processes lose no update, and
 * that a setter without a record creates none.
 */
#include "kyt-store/perch_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "test-support/temp_dir.h"

namespace kyt::store {
namespace {

namespace fs = std::filesystem;

class PerchStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"kyt-perch-"};
  fs::path perch = tmp / "ulkery" / "scout";

  void SetUp() override {
    // The folder has to exist first: both the lock file and the record are created inside it, and
    // the writer does not make it.
    fs::create_directories(perch);
    ASSERT_TRUE(write_info_json(perch, InfoJson::new_record("scout", "100", 42, "s", "ready_agent")));
  }
  // Returns an empty record after a failed read, so the test goes on with a reported failure
  // instead of using an empty optional. ASSERT_TRUE would not compile here, as it needs a function
  // returning void.
  InfoJson read() {
    auto r = read_info_json(perch);
    EXPECT_TRUE(r.has_value());
    return r.value_or(InfoJson{});
  }
};

TEST_F(PerchStoreTest, WriteReadAndLockFile) {
  EXPECT_EQ(testing::read_file(perch / "info.json"),
            R"({"id":"scout","started":"100","pid":42,"session_id":"s","state":"ready_agent","controlled":false})");
  EXPECT_TRUE(fs::exists(perch / ".info.lock"));
  // The lock file carries no data; only the lock held on it counts, so it stays at zero bytes.
  EXPECT_EQ(fs::file_size(perch / ".info.lock"), 0u);
  // Only the owner may read or write the record, which is mode 0600.
  EXPECT_EQ((fs::status(perch / "info.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read().pid.number(), 42u);
}

TEST_F(PerchStoreTest, ReaderGivesNoneForMissingOrBrokenFiles) {
  EXPECT_FALSE(read_info_json(tmp / "nowhere"));
  // Valid JSON, but with four of the five required keys missing.
  tmp.write("ulkery/bad/info.json", R"({"id":"x"})");
  EXPECT_FALSE(read_info_json(tmp / "ulkery" / "bad"));
  // Byte 0xFF never occurs in UTF-8, so this text is turned away before it reaches the JSON
  // decoder.
  tmp.write("ulkery/bin/info.json", std::string("{\"id\":\"\xff\"}"));
  EXPECT_FALSE(read_info_json(tmp / "ulkery" / "bin"));
}

TEST_F(PerchStoreTest, ReadersNeverSeeAHalfWrittenRecord) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Counts run from 1 to 40 and avoid 0, which would remove the key; the last value, 40, is
    // checked after the join.
    for (std::uint32_t i = 0; i < 40; ++i) (void)set_info_viewer_count(perch, i + 1);
    done = true;
  });
  int reads = 0, misses = 0;
  while (!done) {
    ++reads;
    // A miss here means that all five attempts inside read_info_json failed in a row.
    if (!read_info_json(perch)) ++misses;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(read().viewer_count, 40u);
}

TEST_F(PerchStoreTest, SettersChangeOnlyTheirKeys) {
  struct Case {
    const char* what;
    std::function<StoreResult<void>()> set;
    std::function<bool(const InfoJson&)> check;
  };
  // The rows share one record and their order matters: "driven_by none", "viewers 0" and
  // "backpressure off" each follow a row that set the same key, so the removal is tested on a
  // value that is there.
  const Case cases[] = {
      {"status", [&] { return set_info_status(perch, "online"); },
       [](const InfoJson& r) { return r.status == "online"; }},
      {"driven_by", [&] { return set_info_driven_by(perch, "node-1"); },
       [](const InfoJson& r) { return r.driven_by == "node-1"; }},
      {"driven_by none", [&] { return set_info_driven_by(perch, std::nullopt); },
       [](const InfoJson& r) { return !r.driven_by; }},
      {"resources", [&] { return set_info_resources(perch, "blurb"); },
       [](const InfoJson& r) { return r.resources == "blurb"; }},
      {"controlled", [&] { return set_info_controlled(perch, true); },
       [](const InfoJson& r) { return r.controlled; }},
      {"host_error", [&] { return set_info_host_error(perch, "gone"); },
       [](const InfoJson& r) { return r.host_error == "gone"; }},
      {"rest_state", [&] { return set_info_rest_state(perch, "dormant", 77); },
       [](const InfoJson& r) { return r.rest_state == "dormant" && r.dormant_since_ms == 77u; }},
      {"rest_state active", [&] { return set_info_rest_state(perch, "active", std::nullopt); },
       [](const InfoJson& r) { return r.rest_state == "active" && !r.dormant_since_ms; }},
      {"last_active", [&] { return set_info_last_active(perch, 99); },
       [](const InfoJson& r) { return r.last_active_ms == 99u; }},
      {"viewers 3", [&] { return set_info_viewer_count(perch, 3); },
       [](const InfoJson& r) { return r.viewer_count == 3u; }},
      {"viewers 0", [&] { return set_info_viewer_count(perch, 0); },
       [](const InfoJson& r) { return !r.viewer_count; }},
      {"fault", [&] { return set_info_translation_fault(perch, "crash"); },
       [](const InfoJson& r) { return r.translation_fault == "crash"; }},
      {"backpressure on", [&] { return set_info_input_backpressure(perch, true); },
       [](const InfoJson& r) { return r.input_backpressure == true; }},
      {"backpressure off", [&] { return set_info_input_backpressure(perch, false); },
       [](const InfoJson& r) { return !r.input_backpressure; }},
  };
  for (const Case& c : cases) {
    auto r = c.set();
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    InfoJson now = read();
    EXPECT_TRUE(c.check(now)) << c.what;
    EXPECT_EQ(now.id, "scout") << c.what;
    EXPECT_EQ(now.pid.number(), 42u) << c.what;
  }
  // Earlier setters' keys survived the later ones.
  InfoJson last = read();
  // status was set by the first of 14 rows, so it has come through 13 later rewrites of the whole
  // file.
  EXPECT_EQ(last.status, "online");
  EXPECT_EQ(last.resources, "blurb");
  EXPECT_EQ(last.last_active_ms, 99u);
  // Looks at the file's text because a key holding null would also read back as absent.
  EXPECT_EQ(testing::read_file(perch / "info.json").find("input_backpressure"), std::string::npos);
}

TEST_F(PerchStoreTest, PsycheHostErrorCountsAndClears) {
  ASSERT_TRUE(set_info_psyche_host_error(perch, "r1"));
  ASSERT_TRUE(set_info_psyche_host_error(perch, "r2"));
  ASSERT_TRUE(set_info_psyche_host_error(perch, "r3"));
  auto e = read().psyche_host_error;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attempts, 3u);
  EXPECT_EQ(e->reason, "r3");
  // A text such as 2024-02-29T00:00:00Z has 20 characters; the time itself varies, so only the
  // length is checked.
  EXPECT_EQ(e->ts.size(), 20u);
  ASSERT_TRUE(set_info_psyche_host_error(perch, std::nullopt));
  EXPECT_FALSE(read().psyche_host_error);
  ASSERT_TRUE(set_info_psyche_host_error(perch, "again"));
  EXPECT_EQ(read().psyche_host_error->attempts, 1u);

  // The count stops at the largest 32-bit value.
  InfoJson r = read();
  // Puts the count at its limit by writing the record directly, as reaching it through the setter
  // would take 2^32-1 calls.
  r.psyche_host_error->attempts = 4294967295u;
  ASSERT_TRUE(write_info_json(perch, r));
  ASSERT_TRUE(set_info_psyche_host_error(perch, "more"));
  EXPECT_EQ(read().psyche_host_error->attempts, 4294967295u);
}

TEST_F(PerchStoreTest, SetterWithoutRecordFailsAndCreatesNothing) {
  // Two ways to have no record: an existing folder without info.json, and no folder at all. In the
  // first the read fails, in the second already the lock, yet both must give the same message.
  // Only info.json is checked in the first case, since the lock is taken before the read and may
  // leave its own file behind.
  fs::path empty = tmp / "ulkery" / "empty";
  fs::create_directories(empty);
  auto r = set_info_status(empty, "online");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, StoreErrc::NotFound);
  EXPECT_EQ(r.error().message(), "info.json absent or unreadable");
  EXPECT_FALSE(fs::exists(empty / "info.json"));
  auto missing = set_info_status(tmp / "missing-perch", "online");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "info.json absent or unreadable");
  EXPECT_FALSE(fs::exists(tmp / "missing-perch"));
}

TEST_F(PerchStoreTest, ConcurrentSettersInTwoProcessesLoseNoUpdate) {
  // Each process records 40 failures; every read-modify-write counts one, so
  // a lost update would leave fewer than 80 attempts.
  constexpr int kEach = 40;
  // Separate processes, not threads, because the lock has to hold between programs that share
  // nothing but the folder.
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    if (kid == 0) {
      // The number of failed calls becomes the exit code; at most 40, it fits the 8 bits that
      // waitpid reports. Leaving through _exit skips destructors and exit handlers, so a child
      // neither tears down the fixture nor goes on to run the remaining tests.
      int failures = 0;
      for (int i = 0; i < kEach; ++i)
        if (!set_info_psyche_host_error(perch, "fail")) ++failures;
      ::_exit(failures);
    }
  }
  // Both children must have ended before the count is read, or it could be taken halfway.
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(read().psyche_host_error->attempts, 2u * kEach);
}

}  // namespace
}  // namespace kyt::store
