/*
 * Runs the retry helpers against scripted attempts that record every value they are handed, then
 * checks how many attempts ran, what the first was given and which result or error came out. The
 * first test feeds send_remote_wake_retrying from a fake clock; the second gives
 * retry_once_after_lost_pipe a fixed first value and a supplier for the second.
 */
#include "kyt-ipc/remote_wake_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyt::daemon {
namespace {

using Result = std::expected<std::string, proto::IpcError>;

proto::IpcError io(std::string text) { return proto::IpcError{proto::IpcErrc::Io, std::move(text), 0}; }

TEST(RemoteWakeRetry, RetriesOnceWhenThePipeWentAway) {
  struct Case {
    std::vector<Result> answers;
    std::size_t attempts;
    Result outcome;
  };
  // Both failures in the table have kind Io, so the message decides: this one leads to a second
  // attempt, while "refused" ends after one.
  const auto held = io("pipe no longer held by the target");
  const std::vector<Case> cases = {
      {{Result("woke")}, 1, Result("woke")},
      {{std::unexpected(io("refused"))}, 1, std::unexpected(io("refused"))},
      {{std::unexpected(held), Result("woke")}, 2, Result("woke")},
      {{std::unexpected(held), std::unexpected(io("refused"))}, 2, std::unexpected(io("refused"))},
      {{std::unexpected(held), std::unexpected(held)}, 2, std::unexpected(io(std::string(kWakeResetText)))},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> times;
    std::uint64_t clock = 100;
    auto result = send_remote_wake_retrying<std::string>(
        [&](std::uint64_t now) {
          times.push_back(now);
          // The attempt count picks the answer, so a row needs one answer for each attempt made.
          return c.answers[times.size() - 1];
        },
        [&] { return clock++; });
    EXPECT_EQ(times.size(), c.attempts);
    EXPECT_EQ(times.front(), 100u);
    EXPECT_EQ(result.has_value(), c.outcome.has_value());
    if (result && c.outcome) {
      EXPECT_EQ(*result, *c.outcome);
    }
    if (!result && !c.outcome) {
      EXPECT_EQ(result.error().message, c.outcome.error().message);
      EXPECT_EQ(result.error().kind, proto::IpcErrc::Io);
    }
  }
}

TEST(RemoteWakeRetry, TheSecondValueComesFromNextAndItsFailureEndsTheRetry) {
  const auto held = io("conn 3 no longer held");
  std::vector<std::uint64_t> values;
  const std::function<Result(std::uint64_t)> attempt = [&](std::uint64_t v) -> Result {
    values.push_back(v);
    if (values.size() == 1) return std::unexpected(held);
    return Result("sent");
  };
  auto result = retry_once_after_lost_pipe<std::string>(
      7, [] { return std::expected<std::uint64_t, std::string>(8); }, attempt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "sent");
  EXPECT_EQ(values, (std::vector<std::uint64_t>{7, 8}));

  // Clearing makes the next call the first again, so it fails with the lost pipe; otherwise it
  // would return "sent" and never reach the failing supplier.
  values.clear();
  result = retry_once_after_lost_pipe<std::string>(
      7, [] { return std::expected<std::uint64_t, std::string>(std::unexpected("counter file locked")); }, attempt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "counter file locked");
  EXPECT_EQ(values.size(), 1u);
}

}  // namespace
}  // namespace kyt::daemon
