#include "kyt-identity/node_caption.h"

#include <gtest/gtest.h>

namespace kyt::store {
namespace {

TEST(NodeCaption, NameAndShortIdOrWhatIsKnown) {
  const std::string id = "0123456789abcdef";
  EXPECT_EQ(node_caption("alpha", id), "alpha (01234567\u2026)");
  EXPECT_EQ(node_caption(std::nullopt, id), "01234567\u2026");
  EXPECT_EQ(node_caption("alpha", std::nullopt), "this node");
  EXPECT_EQ(node_caption(std::nullopt, std::nullopt), "this node");
}

}  // namespace
}  // namespace kyt::store
