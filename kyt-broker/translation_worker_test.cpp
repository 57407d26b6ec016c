/*
 * Drives the worker with small shell scripts as the translation binary and a thread that plays the
 * terminal. Commands printed by a script reach the session input, where the terminal thread
 * records them as chunks and may print an echo into the session; the worker's event lines are
 * collected beside them. The tests wait for certain chunks or lines, then compare them with the
 * spool, the fault mark and the respawn count. One mutex guards what is collected, and one
 * condition variable announces it.
 */
#include "kyt-broker/translation_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/spool.h"
#include "test-support/kyt_env.h"

namespace kyt::daemon {
namespace {

using namespace std::chrono_literals;

// A hosted session without a program: the test plays the terminal. Typed
// chunks are collected; `echo` decides what the "terminal" prints back.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto perch = store::perch_dir(kEndpoint);
    std::filesystem::create_directories(perch);
    // respool_envelope drops a message for an id without info.json, so the spool checks need this
    // record.
    ASSERT_TRUE(store::write_info_json(perch, store::InfoJson::new_record(kEndpoint, "0", 1, "s", "agent")));
    auto [tx, rx] = make_channel<InputChunk>(4096);
    input_ = std::make_shared<InputHandle>(std::move(tx), kEndpoint);
    session_ = std::make_shared<HostedSession>(1, kEndpoint, 24, 80, 4096);
    terminal_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto chunk = rx.recv()) {
        std::string back;
        {
          std::lock_guard lock(mu_);
          chunks_.push_back(*chunk);
          // The echo is worked out under the lock, as a test may swap echo_ while this thread
          // runs, but it is printed after the lock is released.
          back = echo_ ? echo_(*chunk) : std::string();
        }
        cv_.notify_all();
        if (!back.empty()) {
          session_->on_output(std::span(reinterpret_cast<const std::uint8_t*>(back.data()), back.size()));
        }
      }
    });
  }
  void TearDown() override {
    // Dropping the handle ends the inject thread, which holds its own reference to the input. The
    // channel closes once both references are gone, so the join below also waits for that thread,
    // and no event line reaches a destroyed fixture.
    worker_.reset();
    input_.reset();
    terminal_.join();
  }

  void start(const std::string& script) {
    worker_ = start_translation_session({"sh", "-c", script}, kEndpoint, input_, count_, session_,
                                        [this](std::string_view line) {
                                          std::lock_guard lock(mu_);
                                          lines_.emplace_back(line);
                                          cv_.notify_all();
                                        });
    ASSERT_NE(worker_, nullptr);
  }
  void send(std::string text) { ASSERT_EQ(worker_->queue_job(std::move(text)), Offer::Accepted); }

  // Waits until `pred` holds over the collected state.
  template <class F>
  bool wait_for(F pred, std::chrono::milliseconds limit = 20s) {
    // `pred` runs with mu_ held and must read chunks_ and lines_ directly: typed() and lines()
    // would lock mu_ a second time.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(); });
  }
  bool wait_line(std::string_view prefix) {
    return wait_for([&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  std::string typed() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& c : chunks_) all += c;
    return all;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> spooled() {
    std::vector<std::string> out;
    auto rows = store::Spool::pending_rows(store::perch_dir(kEndpoint));
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.body);
    }
    return out;
  }
  std::optional<std::string> fault_mark() {
    auto info = store::read_info_json(store::perch_dir(kEndpoint));
    return info ? info->translation_fault : std::nullopt;
  }

  static constexpr const char* kEndpoint = "worker-ep";
  // Answers every event with `body` (lines of key commands).
  static std::string answering(const std::string& body) {
    // Records without "event" in quotes get no answer. printf repeats its format, so each quoted
    // argument in `body` becomes a line of its own.
    return "while read l; do case \"$l\" in *'\"event\"'*) printf '%s\\n' " + body + ";; esac; done";
  }

  kyt::testing::KytEnv world_;
  // Declared after world_, whose overrides it reads while being built. The short waits let a
  // missed commit show after 400 ms, and a chunk size of 2 makes the splitting visible.
  kyt::testing::ScopedEnv scope_{[this] {
    auto env = world_.overrides();
    env["KYT_INJECT_SETTLE_MS"] = "0";
    env["KYT_INJECT_COMMIT_DEADLINE_MS"] = "400";
    env["KYT_INJECT_ECHO_MS"] = "300";
    env["KYT_INJECT_VERIFY_ECHO"] = std::nullopt;
    env["KYT_INJECT_FORCE_ECHO_MISS"] = std::nullopt;
    env["KYT_INJECT_TEXT_CHUNK"] = "2";
    env["KYT_INJECT_MISS_STRIKE_BUDGET"] = std::nullopt;
    return env;
  }()};
  std::shared_ptr<InputHandle> input_;
  std::shared_ptr<HostedSession> session_;
  // Starts above 0 so that the reset after a completed message can be seen.
  std::shared_ptr<std::atomic<std::uint32_t>> count_ = std::make_shared<std::atomic<std::uint32_t>>(2);
  std::shared_ptr<TranslationWorker> worker_;
  std::thread terminal_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  std::vector<std::string> lines_;
  std::function<std::string(const std::string&)> echo_;
};

TEST_F(WorkerTest, TypesTextInChunksAndKeysAndKeystrokesTypedMidInjectionFollowIt) {
  ::setenv("KYT_INJECT_COMMIT_DEADLINE_MS", "10000", 1);
  // The longer deadline leaves room for the 600 ms pause. The text gives three chunks, Enter the
  // fourth, the unknown key none, and the held "U" the fifth.
  start(answering(R"('{"text":"abcde"}' '{"delay_ms":600}' '{"key":"Enter"}' '{"key":"nokey"}' '{"commit":true}')"));
  send("msg\n");
  ASSERT_TRUE(wait_for([&] { return chunks_.size() >= 3; }));
  // The binary is pausing: the user's keystrokes are held, then follow.
  EXPECT_TRUE(worker_->hold_if_injecting("U"));
  ASSERT_TRUE(wait_for([&] { return chunks_.size() >= 5; }));
  EXPECT_EQ(chunks_, (std::vector<std::string>{"ab", "cd", "e", "\r", "U"}));
  // A completed injection resets the respawn count; input flows again.
  for (int i = 0; i < 2000 && count_->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  // The count is reset after the hold is released, so once it reads 0 the next keystroke must not
  // be held.
  EXPECT_EQ(count_->load(), 0u);
  EXPECT_FALSE(worker_->hold_if_injecting("V"));
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(WorkerTest, CommitMissesRespoolOnceDeadLetterTheRepeatAndFaultAtTheBudget) {
  // Reads what it is sent and never answers, so each message runs into the 400 ms deadline.
  start("cat > /dev/null");
  send("<EVENT type=\"msg\" from=\"t\">A</EVENT>\n");
  ASSERT_TRUE(wait_line("TRANSLATION_COMMIT_MISS:"));
  // The same text again, as if taken back from the spool: strike 2, and not put back.
  send("<EVENT type=\"msg\" from=\"t\">A</EVENT>\n");
  ASSERT_TRUE(wait_line("TRANSLATION_COMMIT_MISS_DEADLETTER:"));
  // The third strike. Its miss puts "B" back and the fault does not do so again, so the spool ends
  // up with one copy of each text.
  send("B");
  ASSERT_TRUE(wait_line("TRANSLATION_FAULT: "));
  const auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "TRANSLATION_COMMIT_MISS:worker-ep: no {commit} within deadline (strike 1/3) \u2014 binary preserved, "
                  "envelope respooled once");
  EXPECT_EQ(l[1], "TRANSLATION_COMMIT_MISS_DEADLETTER:worker-ep: envelope missed {commit} again after a prior respool "
                  "(strike 2/3) \u2014 dead-lettered, NOT respooled again (reported non-delivery, not a silent drop)");
  EXPECT_EQ(l[3], "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE for the strike budget \u2014 "
                  "terminating binary; idle messages spool until a respawn or a working binary");
  // The stored text is the markup itself, without the line feed.
  EXPECT_EQ(spooled(), (std::vector<std::string>{"<EVENT type=\"msg\" from=\"t\">A</EVENT>", "B"}));
  EXPECT_EQ(fault_mark(), "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget");
  EXPECT_TRUE(worker_->faulted());
  // The shutdown comes after the fault line, so the end of the process has to be waited for.
  for (int i = 0; i < 2000 && !worker_->process()->reaped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(worker_->process()->reaped());
}

// The budget is read at each miss: an unsigned 32-bit count, else 3.
TEST_F(WorkerTest, AStrikeBudgetAboveThirtyTwoBitsCountsAsThree) {
  start("cat > /dev/null");
  ::setenv("KYT_INJECT_MISS_STRIKE_BUDGET", "4294967295", 1);
  send("A");
  // Once the line is out, the first miss has read its budget and the setting can change.
  ASSERT_TRUE(wait_for([&] { return lines_.size() >= 1; }));
  ::setenv("KYT_INJECT_MISS_STRIKE_BUDGET", "4294967296", 1);
  // 4294967296 is one above the largest 32-bit count, so the budget falls back to 3 and strike 2
  // stays below it.
  send("B");
  ASSERT_TRUE(wait_for([&] { return lines_.size() >= 2; }));
  const auto l = lines();
  EXPECT_EQ(l[0], "TRANSLATION_COMMIT_MISS:worker-ep: no {commit} within deadline (strike 1/4294967295) \u2014 "
                  "binary preserved, envelope respooled once");
  EXPECT_EQ(l[1], "TRANSLATION_COMMIT_MISS:worker-ep: no {commit} within deadline (strike 2/3) \u2014 "
                  "binary preserved, envelope respooled once");
  EXPECT_FALSE(worker_->faulted());
}

TEST_F(WorkerTest, LostOutputAndRefusedInputFaultTheBinaryAndRespool) {
  struct Case {
    std::string script;
    std::string reason;
  };
  // With standard output closed, cat still takes the record and the loss shows up while waiting
  // for commands. With standard input closed the write itself fails, while sleep keeps the process
  // and its output open.
  for (const Case& c : {Case{"exec 1>&-; cat > /dev/null", "binary stdout disconnected"},
                        Case{"exec 0<&-; touch \"$KYT_HOME/closed\"; sleep 60", "stdin write failed"}}) {
    SCOPED_TRACE(c.reason);
    lines_.clear();
    std::filesystem::remove(world_.kyt_home() / "closed");
    (void)store::set_info_translation_fault(store::perch_dir(kEndpoint), std::nullopt);
    start(c.script);
    // The script makes the file after closing its input; a message sent sooner could still go into
    // the pipe without failing.
    if (c.reason == "stdin write failed") {
      for (int i = 0; i < 1000 && !std::filesystem::exists(world_.kyt_home() / "closed"); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    send("m");
    ASSERT_TRUE(wait_line("TRANSLATION_FAULT: "));
    EXPECT_EQ(lines().back(), "TRANSLATION_FAULT: " + c.reason +
                                  " \u2014 terminating binary; idle messages spool until a respawn or a working binary");
    EXPECT_EQ(fault_mark(), c.reason);
    EXPECT_TRUE(worker_->faulted());
    // The worker ends once the binary is down.
    for (int i = 0; i < 2000 && worker_->queue_job("later") != Offer::Closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(worker_->queue_job("later"), Offer::Closed);
  }
  // One "m" from each case, as both use the same perch.
  EXPECT_EQ(spooled(), (std::vector<std::string>{"m", "m"}));
}

TEST_F(WorkerTest, EchoVerification) {
  ::setenv("KYT_INJECT_VERIFY_ECHO", "", 1);
  echo_ = [](const std::string& chunk) { return chunk == "\r" ? std::string("\r\n") : chunk; };
  start(answering(R"('{"text":"hello"}' '{"key":"enter"}' '{"commit":true}')"));
  send("first");
  // The fourth chunk is Enter's. One thread both records and echoes, so by then "he", "ll" and "o"
  // have been printed and a new echo_ cannot spoil the first message.
  ASSERT_TRUE(wait_for([&] { return chunks_.size() >= 4; }));
  // A terminal that prints something else: re-driven once, then respooled.
  {
    std::lock_guard lock(mu_);
    // It has to print something: with no output at all the echo check would pass.
    echo_ = [](const std::string&) { return std::string("zz"); };
  }
  send("second");
  ASSERT_TRUE(wait_line("INJECT_HEAD_LOSS_SPOOL:"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INJECT_ECHO_MISS:worker-ep: typed head did not echo (attempt 1/2) \u2014 re-driving once",
                         "INJECT_HEAD_LOSS_SPOOL:worker-ep: typed payload head did not echo after 2 attempts \u2014 "
                         "re-spooled loud (delivered=false, recoverable); frame integrity NOT confirmed"}));
  EXPECT_EQ(spooled(), std::vector<std::string>{"second"});
  EXPECT_FALSE(worker_->faulted());
}

TEST_F(WorkerTest, ASettleTimeoutMakesLaterMessagesSkipTheFirstSettle) {
  ::setenv("KYT_INJECT_SETTLE_MS", "100", 1);
  std::atomic<bool> chatter{true};
  std::thread noisy([&] {
    while (chatter) {
      // Output about once a millisecond moves the sequence number within each 40 ms step, so
      // settle runs to its limit.
      session_->on_output(std::span(reinterpret_cast<const std::uint8_t*>("."), 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  start(answering(R"('{"text":"x"}' '{"commit":true}')"));
  send("one");
  ASSERT_TRUE(wait_for([&] { return chunks_.size() >= 1; }));
  send("two");
  ASSERT_TRUE(wait_for([&] { return chunks_.size() >= 2; }));
  chatter = false;
  noisy.join();
  // One line although the noise went on through both messages: the second skipped its settle.
  EXPECT_EQ(lines(), std::vector<std::string>{"INJECT_SETTLE_TIMEOUT:worker-ep: no PTY readiness echo within 100ms "
                                              "\u2014 proceeding (echo-verify guards head loss)"});
}

}  // namespace
}  // namespace kyt::daemon
