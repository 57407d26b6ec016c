/*
 * Checks that a tree parsed from TOML text, written out and parsed again equals the first one.
 * Trees are compared rather than texts, so the layout of the written document may differ from the
 * source.
 */
#include "kyt-runtime/toml_value_write.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kyt::runtime {
namespace {

TEST(TomlValueWrite, ReadsBackTheSameTree) {
  const char* texts[] = {
      "",
      "a = 1\nb = -2.5\nc = 1e300\nd = true\ne = \"q\\\"uote\\nline\"\nwhen = 1979-05-27T07:32:00Z\n"
      "\"odd key\" = [1, [2, 3], { x = { y = [] } }]\n",
      "[t]\n[t.u]\nv = 1\n[[arr]]\nk = 1\n[[arr]]\nk = 2\n[\"a.b\"]\nc = {}\n",
      "f = 3.0\nnan_v = nan\ninf_v = -inf\n",
  };
  for (const char* text : texts) {
    auto tree = parse_toml_value(text);
    ASSERT_TRUE(tree) << text;
    auto written = toml_value_to_document(*tree);
    ASSERT_TRUE(written);
    auto back = parse_toml_value(*written);
    ASSERT_TRUE(back) << *written << "\n" << back.error().to_string();
    // NaN is unequal even to itself, so the text that holds it is checked key by key instead of by
    // comparing whole trees.
    if (std::string_view(text).find("nan") != std::string_view::npos) {
      EXPECT_TRUE(std::isnan(back->as_table().at("nan_v").as_float()));
      EXPECT_EQ(back->as_table().at("inf_v"), tree->as_table().at("inf_v"));
      EXPECT_EQ(back->as_table().at("f"), TomlValue(3.0));
    } else {
      EXPECT_EQ(*back, *tree) << *written;
    }
  }
  EXPECT_FALSE(toml_value_to_document(TomlValue(1)));
}

}  // namespace
}  // namespace kyt::runtime
