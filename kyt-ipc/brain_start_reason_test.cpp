/*
 * Checks that only the exact words parse as Crash or Update, so other letter cases and a trailing
 * space give Cold, and that Update prints as its word.
 */
#include "kyt-ipc/brain_start_reason.h"

#include <gtest/gtest.h>

namespace kyt::daemon {
namespace {

TEST(BrainStartReason, Texts) {
  EXPECT_EQ(parse_start_reason("crash"), BrainStartReason::Crash);
  EXPECT_EQ(parse_start_reason("update"), BrainStartReason::Update);
  for (const char* other : {"cold", "CRASH", "", "Update "})
    EXPECT_EQ(parse_start_reason(other), BrainStartReason::Cold);
  EXPECT_EQ(start_reason_text(BrainStartReason::Update), "update");
}

}  // namespace
}  // namespace kyt::daemon
