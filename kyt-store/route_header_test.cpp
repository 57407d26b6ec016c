/*
 * Pins the header's text format and the vector rules by exact results. Round trips compare
 * rendered text with a literal and parse it back, while tables of cases list odd inputs with the
 * value each must give. The code under test works on values alone, so no files or fixtures are
 * needed and the order of the tests does not matter.
 */
#include "kyt-store/route_header.h"

#include <gtest/gtest.h>

namespace kyt::store {
namespace {

TEST(RouteHeader, RenderAndParseRoundTrip) {
  // The vector is given as b, a but rendered as a, b, since the map sorts its keys; equal vectors
  // therefore have equal text.
  const RouteHeader full{RouteSource::Llm, 5, "alpha", {{"b", 1}, {"a", 3}}};
  EXPECT_EQ(full.render(), "<!-- kyt:source=llm kyt:routed_at_ms=5 kyt:node=alpha kyt:vector=a:3,b:1 -->");
  EXPECT_EQ(RouteHeader::parse(full.render()), full);

  const RouteHeader bare{RouteSource::Direct, 42, std::nullopt, {}};
  EXPECT_EQ(bare.render(), "<!-- kyt:source=direct kyt:routed_at_ms=42 -->");
  EXPECT_EQ(RouteHeader::parse("<!-- kyt:source=direct kyt:routed_at_ms=42 -->"), bare);

  // An empty node must come back as present and empty, not as nullopt; the struct comparison tells
  // the two apart.
  const RouteHeader empty_node{RouteSource::Direct, 1, "", {}};
  EXPECT_EQ(empty_node.render(), "<!-- kyt:source=direct kyt:routed_at_ms=1 kyt:node= -->");
  EXPECT_EQ(RouteHeader::parse(empty_node.render()), empty_node);
}

TEST(RouteHeader, ParsingRules) {
  struct Case {
    std::string line;
    std::optional<RouteHeader> want;
  };
  // The cases cover white space of several kinds (U+3000, U+00A0 and U+2003 among them), exact
  // case in names and values, and repeated tokens, where the last one decides even when it is bad.
  // The time is tried at UINT64_MAX, which is accepted, and at one more, which is refused.
  // "<!---->" has both marks but no tokens, so it fails for want of a source and a time; "<!-->"
  // is too short to hold both marks.
  const Case cases[] = {
      {"  \t<!--   kyt:source=llm\t\tkyt:routed_at_ms=9  -->  ", RouteHeader{RouteSource::Llm, 9, {}, {}}},
      {"\u3000<!--\u00a0kyt:source=llm kyt:routed_at_ms=9\u2003-->", RouteHeader{RouteSource::Llm, 9, {}, {}}},
      {"<!-- kyt:routed_at_ms=9 -->", std::nullopt},
      {"<!-- kyt:source=Direct kyt:routed_at_ms=9 -->", std::nullopt},
      {"<!-- kyt:source=direct kyt:routed_at_ms=+7 -->", RouteHeader{RouteSource::Direct, 7, {}, {}}},
      {"<!-- kyt:source=direct kyt:routed_at_ms=-7 -->", std::nullopt},
      {"<!-- kyt:source=direct kyt:routed_at_ms= -->", std::nullopt},
      {"<!-- kyt:source=direct kyt:routed_at_ms=18446744073709551615 -->",
       RouteHeader{RouteSource::Direct, 18446744073709551615ull, {}, {}}},
      {"<!-- kyt:source=direct kyt:routed_at_ms=18446744073709551616 -->", std::nullopt},
      {"<!-- kyt:source=direct kyt:routed_at_ms=18446744073709551616 kyt:routed_at_ms=3 -->",
       RouteHeader{RouteSource::Direct, 3, {}, {}}},
      {"<!-- kyt:source=direct kyt:routed_at_ms=3 kyt:routed_at_ms=x -->", std::nullopt},
      {"<!-- kyt:source=llm kyt:source=bogus kyt:routed_at_ms=3 -->", std::nullopt},
      {"<!-- kyt:source=llm kyt:routed_at_ms=3 kyt:other=1 KYT:node=n junk -->",
       RouteHeader{RouteSource::Llm, 3, {}, {}}},
      {"<!-- kyt:source=llm kyt:routed_at_ms=3 kyt:vector=a:1 kyt:vector=b:2 kyt:node=x kyt:node=y -->",
       RouteHeader{RouteSource::Llm, 3, "y", {{"b", 2}}}},
      {"<!---->", std::nullopt},
      {"<!-->", std::nullopt},
      {"<!-- kyt:source=llm kyt:routed_at_ms=3", std::nullopt},
      {"kyt:source=llm kyt:routed_at_ms=3 -->", std::nullopt},
  };
  // The input line is printed on failure, as the loop would otherwise not show which case broke.
  for (const Case& c : cases) EXPECT_EQ(RouteHeader::parse(c.line), c.want) << c.line;
}

TEST(RouteHeader, FirstLineOfAText) {
  EXPECT_EQ(parse_route_header("<!-- kyt:source=llm kyt:routed_at_ms=1 -->\r\nbody\n")->routed_at_ms, 1u);
  EXPECT_EQ(parse_route_header("<!-- kyt:source=llm kyt:routed_at_ms=2 -->")->routed_at_ms, 2u);
  // The first line is empty here, and the header on the second is not searched for.
  EXPECT_FALSE(parse_route_header("\n<!-- kyt:source=llm kyt:routed_at_ms=1 -->\n"));
  EXPECT_FALSE(parse_route_header(""));
  EXPECT_FALSE(parse_route_header("plain text\n<!-- kyt:source=llm kyt:routed_at_ms=1 -->"));
}

TEST(RouteVector, ParseRenderRaiseAndMerge) {
  // Of the seven items, "x" has no colon, ":3" has no key and "c:y" has no number, so they are
  // skipped. "a:5" replaces "a:1", and "d:e:4" splits at its last colon.
  const RouteVector v = parse_route_vector("b:2,a:1,a:5,x,:3,c:y,d:e:4");
  EXPECT_EQ(v, (RouteVector{{"a", 5}, {"b", 2}, {"d:e", 4}}));
  EXPECT_EQ(render_route_vector(v), "a:5,b:2,d:e:4");
  EXPECT_EQ(render_route_vector({}), "");
  EXPECT_TRUE(parse_route_vector("").empty());
  // White space around key and number is dropped and "+9" reads as 9; the value of "z" is one
  // above UINT64_MAX, so that item is left out.
  EXPECT_EQ(parse_route_vector(" k : +9 ,z:18446744073709551616"), (RouteVector{{"k", 9}}));

  // "a" is in both and takes the higher 3; "b" and "c" are each in one vector only and are carried
  // over.
  EXPECT_EQ(merge_route_vectors({{"a", 1}, {"b", 5}}, {{"a", 3}, {"c", 2}}),
            (RouteVector{{"a", 3}, {"b", 5}, {"c", 2}}));
  RouteVector r{{"b", 5}};
  // A lower value must not pull the counter down from 5.
  raise_route_vector(r, "b", 4);
  EXPECT_EQ(r.at("b"), 5u);
  raise_route_vector(r, "c", 4);
  EXPECT_EQ(r.at("c"), 4u);
  raise_route_vector(r, "b", 6);
  EXPECT_EQ(r.at("b"), 6u);
}

TEST(RouteHeader, CompareVectors) {
  struct Case {
    RouteVector a, b;
    VectorOrder want;
  };
  // Most pairs have a mirror or a near neighbour, so a mix-up of the two sides shows. {x:2, y:1}
  // against {x:1, y:2} is Concurrent because each side leads on one key; {x:1} against {y:1} is
  // too, because each lacks the other's key. The UINT64_MAX pair guards against comparing by a
  // signed or wrapping difference.
  const Case cases[] = {
      {{}, {}, VectorOrder::Equal},
      {{{"x", 2}, {"y", 1}}, {{"y", 1}, {"x", 2}}, VectorOrder::Equal},
      {{{"x", 3}}, {{"x", 2}}, VectorOrder::ANewer},
      {{{"x", 2}}, {{"x", 2}, {"y", 1}}, VectorOrder::BNewer},
      {{{"x", 0}}, {}, VectorOrder::ANewer},  // a missing key is below even 0
      {{}, {{"x", 0}}, VectorOrder::BNewer},
      {{{"x", 2}, {"y", 1}}, {{"x", 1}, {"y", 2}}, VectorOrder::Concurrent},
      {{{"x", 1}}, {{"y", 1}}, VectorOrder::Concurrent},
      {{{"x", UINT64_MAX}}, {{"x", UINT64_MAX - 1}}, VectorOrder::ANewer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_route_vectors(c.a, c.b), c.want) << render_route_vector(c.a) << " vs " << render_route_vector(c.b);
  }
  // Pins the enumerator's number, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(VectorOrder::Concurrent), 3);
}

}  // namespace
}  // namespace kyt::store
