#include "kyt-cli/rc_held_input.h"

#include <gtest/gtest.h>

#include <string>

namespace kyt::cli {
namespace {

// What the hosting side of one connection puts into the session: each
// record right after the ones before it on that connection, from the place
// the connection resumed at; bytes the session has are skipped.
struct Session {
  std::string have;
  std::uint64_t next = 0;
  void resume_at(std::uint64_t at) { next = at; }
  void record(std::string_view bytes) {
    if (next + bytes.size() > have.size()) have += bytes.substr(have.size() - next);
    next += bytes.size();
  }
};

// After a reconnect the session may say it has more than was confirmed on
// the lost connection (the old relay put more in). The bytes still to go
// again are sent all the same, so every later record lands at its place.
TEST(HeldInput, ProgressPastWhatWentAgainKeepsTheRestInPlace) {
  const std::string input = "abcdefghijklmnopqrstuvwxyz";
  HeldInput held;
  Session session;
  held.sent(input.substr(0, 20));
  session.record(input.substr(0, 4));
  held.on_progress(4);
  // The connection is lost; the session got 16 of the bytes meanwhile.
  session.record(input.substr(4, 12));
  held.restart();
  session.resume_at(held.confirmed());
  EXPECT_EQ(held.confirmed(), 4u);
  const std::string_view first = held.to_resend(3);
  EXPECT_EQ(first, "efg");
  session.record(first);
  held.resent(first.size());
  held.on_progress(16);
  EXPECT_EQ(held.known(), 16u);
  EXPECT_EQ(held.confirmed(), 7u) << "only what went on this connection is let go";
  while (held.resending()) {
    const std::string_view again = held.to_resend(5);
    session.record(again);
    held.resent(again.size());
  }
  held.sent(input.substr(20));
  session.record(input.substr(20));
  EXPECT_EQ(session.have, input);
  held.on_progress(26);
  EXPECT_EQ(held.confirmed(), 26u);
  EXPECT_EQ(held.size(), 0u);
}

// Without a reconnect, progress lets go of what the session has, however
// far it is; more than was sent is no reason to let go of more.
TEST(HeldInput, ProgressLetsGoOfWhatTheSessionHas) {
  HeldInput held;
  held.sent("0123456789");
  held.on_progress(3);
  EXPECT_EQ(held.confirmed(), 3u);
  EXPECT_EQ(held.size(), 7u);
  EXPECT_FALSE(held.resending());
  held.on_progress(2);
  EXPECT_EQ(held.confirmed(), 3u);
  held.on_progress(10);
  EXPECT_EQ(held.size(), 0u);
  held.restart();
  EXPECT_FALSE(held.resending());
}

}  // namespace
}  // namespace kyt::cli
