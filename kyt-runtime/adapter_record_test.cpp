// record.toml: reading and writing the registration record.
#include "kyt-runtime/adapter_record.h"

#include <gtest/gtest.h>

namespace kyt::runtime {
namespace {

// The quotes and the backslash in `source_dir` make the writer escape a value that a plain copy
// would break.
const AdapterRecord kRecord{.name = "tool",
                            .kind = AdapterKind::shell,
                            .mode = RecordMode::pointer,
                            .source_dir = "/src/tool \"x\"\\y",
                            .registered_at_ms = 1700000000123,
                            .active = true};

TEST(AdapterRecord, WrittenInDeclaredOrderAndReadBack) {
  auto text = adapter_record_to_toml(kRecord);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "name = \"tool\"\nkind = \"shell\"\nmode = \"pointer\"\n"
            "source_dir = \"/src/tool \\\"x\\\"\\\\y\"\nregistered_at_ms = 1700000000123\n"
            "active = true\n");
  EXPECT_EQ(AdapterRecord::read(*text), kRecord);
  // Both changed fields now hold their default values. They must still be written, because the
  // reader requires all six keys and would otherwise report a missing field.
  AdapterRecord removed = kRecord;
  removed.active = false;
  removed.registered_at_ms = 0;
  EXPECT_EQ(AdapterRecord::read(*adapter_record_to_toml(removed)), removed);
  AdapterRecord odd = kRecord;
  // Line feed, 0x01 and 0x7f may not stand raw in a basic string, so the writer has to escape
  // them; the é is there to show that text beyond ASCII survives too.
  odd.name = "t\tab\nnew\x01\x7f é";
  EXPECT_EQ(AdapterRecord::read(*adapter_record_to_toml(odd)), odd);
}

TEST(AdapterRecord, ReadsTableFormsAndSkipsUnknownKeys) {
  // An unknown key is skipped even when its value is an array, and an enum may be given as a table
  // whose one key is the variant, here `{ pointer = {} }`. The time is the largest signed 64-bit
  // integer.
  auto r = AdapterRecord::read(
      "version = [1, 2]\nname = \"n\"\nkind = \"harness\"\nmode = { pointer = {} }\n"
      "source_dir = \"\"\nregistered_at_ms = 9223372036854775807\nactive = false\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->mode, RecordMode::pointer);
  EXPECT_EQ(r->registered_at_ms, 9223372036854775807u);
}

TEST(AdapterRecord, Faults) {
  const std::string head = "name = \"n\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"d\"\n";
  struct Case {
    std::string text;
    std::string message;
    std::size_t line, column;
  };
  // Missing keys are reported at 1:1, the first in declared order: `active = true` alone complains
  // about `name`. A bad value comes before keys that are still missing, so `name = 1` is reported
  // for its type although `kind` is absent too.
  const Case cases[] = {
      {"", "missing field `name`", 1, 1},
      {"Name = \"n\"\n", "missing field `name`", 1, 1},
      {"active = true\n", "missing field `name`", 1, 1},
      {"name = \"n\"\nmode = \"copy\"\n", "missing field `kind`", 1, 1},
      {head + "registered_at_ms = 1\n", "missing field `active`", 1, 1},
      {head + "registered_at_ms = -1\nactive = true\n",
       "invalid value: integer `-1`, expected u64", 5, 20},
      {head + "registered_at_ms = 1.5\n", "invalid type: floating point `1.5`, expected u64", 5,
       20},
      {head + "registered_at_ms = \"123\"\n", "invalid type: string \"123\", expected u64", 5, 20},
      {head + "registered_at_ms = 1\nactive = \"true\"\n",
       "invalid type: string \"true\", expected a boolean", 6, 10},
      {"name = \"n\"\nkind = \"harness\"\nmode = \"Copy\"\n",
       "unknown variant `Copy`, expected `copy` or `pointer`", 3, 8},
      {"name = \"n\"\nkind = 1\n", "wanted string or table", 2, 8},
      {"name = 1\n", "invalid type: integer `1`, expected a string", 1, 8},
      {"name = \"n\"\nname = \"m\"\n", "duplicate key `name` in document root", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = AdapterRecord::read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // The position is optional, so the test stops here when there is none, before the lines below
    // dereference it.
    ASSERT_TRUE(r.error().position);
    EXPECT_EQ(r.error().position->line, c.line);
    EXPECT_EQ(r.error().position->column, c.column);
  }
}

TEST(AdapterRecord, RefusesToWriteWhatCannotBeReadBack) {
  AdapterRecord r = kRecord;
  // This is 2 to the power 63, one past the largest TOML integer: the unsigned field can hold it,
  // but the file cannot.
  r.registered_at_ms = 9223372036854775808u;
  EXPECT_FALSE(adapter_record_to_toml(r));
}

TEST(AdapterRecord, FieldMatcher) {
  // The index counts from 0 in the order of the keys, so the last of the six is 5; a different
  // case is a different key and finds nothing.
  EXPECT_EQ(AdapterRecord::field_from_key("active"), 5u);
  EXPECT_FALSE(AdapterRecord::field_from_key("Active"));
}

}  // namespace
}  // namespace kyt::runtime
