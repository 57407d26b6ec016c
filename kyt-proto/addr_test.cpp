/*
 * Pins how QualifiedId::parse splits addresses and which error it reports. One table holds texts
 * that must parse, with their parts; the other holds bad texts with the exact debug output, so a
 * change to that format or to the checking order shows up here.
 */
#include "kyt-proto/addr.h"

#include <gtest/gtest.h>

namespace kyt::proto {
namespace {

TEST(QualifiedId, SplitsAtLastAtAndFirstColon) {
  struct Case {
    std::string text;
    std::optional<std::string> subnet;
    std::string id;
    std::optional<std::string> node;
  };
  // The last row has non-ASCII letters in both subnet and id, which must come back unchanged.
  const Case cases[] = {
      {"alpha", std::nullopt, "alpha", std::nullopt},
      {"lab:alpha@box1", "lab", "alpha", "box1"},
      {"lab:alpha", "lab", "alpha", std::nullopt},
      {"alpha@box1", std::nullopt, "alpha", "box1"},
      {"\u7814\u7a76:\u30a8\u30fc\u30b8\u30a7\u30f3\u30c8@n-1", "\u7814\u7a76",
       "\u30a8\u30fc\u30b8\u30a7\u30f3\u30c8", "n-1"},
  };
  for (const auto& c : cases) {
    auto r = QualifiedId::parse(c.text);
    // Stops the test before the parts of a failed result are read.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().debug();
    EXPECT_EQ(r->subnet, c.subnet) << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->node, c.node) << c.text;
  }
}

TEST(QualifiedId, ReportsTheFirstBadPartInOrderIdSubnetNode) {
  // Positions count within the failing part, not the whole text: "lab:bad!" gives 3, not 7. The
  // length limit also applies per part, so 65 letters after "lab:" report len 65. Rows with two
  // bad parts, such as "s!:ok@n?", fix the order: the subnet is reported before the node.
  const std::pair<std::string, std::string> cases[] = {
      {"a:b:c", "AddrError { part: Id, source: BadChar { ch: ':', pos: 1 } }"},
      {"x@y@z", "AddrError { part: Id, source: BadChar { ch: '@', pos: 1 } }"},
      {":alpha", "AddrError { part: Subnet, source: Empty }"},
      {"alpha@", "AddrError { part: Node, source: Empty }"},
      {"lab!:ok", "AddrError { part: Subnet, source: BadChar { ch: '!', pos: 3 } }"},
      {"lab:bad!", "AddrError { part: Id, source: BadChar { ch: '!', pos: 3 } }"},
      {"bad!@bad?", "AddrError { part: Id, source: BadChar { ch: '!', pos: 3 } }"},
      {"s!:ok@n?", "AddrError { part: Subnet, source: BadChar { ch: '!', pos: 1 } }"},
      {"ok@no de", "AddrError { part: Node, source: BadChar { ch: ' ', pos: 2 } }"},
      {"", "AddrError { part: Id, source: Empty }"},
      {"lab:@box", "AddrError { part: Id, source: Empty }"},
      {"lab:" + std::string(65, 'a'),
       "AddrError { part: Id, source: TooLong { len: 65, max: 64 } }"},
  };
  for (const auto& [text, debug] : cases) {
    auto r = QualifiedId::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().debug(), debug) << text;
  }
}

}  // namespace
}  // namespace kyt::proto
